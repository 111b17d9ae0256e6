#pragma once

#include <QTextCharFormat>

#include <map>
#include <set>
#include <string>

class QTextDocument;

namespace dorlix {

// The transcript's text: final lines with their styles, and at most one live (unfinished) line
// per role. A live line is found by a character-format property on its own text, which, unlike
// a position marker, stays on that text when lines are inserted next to it.
class LiveTranscript {
 public:
  static constexpr int LIVE_PROPERTY = QTextFormat::UserProperty + 1;
  static constexpr int STYLE_PROPERTY = QTextFormat::UserProperty + 2;

  explicit LiveTranscript(QTextDocument* document);

  void add_line(const std::string& role, const std::string& ts, const std::string& text);
  void put_partial(const std::string& role, const std::string& text);
  void remove_live(const std::string& role);
  void drop_partials();

  // Colour ("#rrggbb") of a role's style, creating it with the next speaker colour when new.
  QString role_color(const std::string& role);
  const std::set<std::string>& live_marks() const { return _live_marks; }
  int speaker_seq() const { return _speaker_seq; }
  // The style names covering a position ("meta", "role_Я", "partial", "live_Я").
  std::set<std::string> styles_at(int position) const;

 private:
  // [start, end) of the text marked live for `role`; empty when none.
  std::pair<int, int> live_range(const std::string& role) const;
  QTextCharFormat role_format(const std::string& role);

  QTextDocument* doc_;
  std::map<std::string, QTextCharFormat> role_formats_;
  QTextCharFormat meta_;
  QTextCharFormat partial_;
  std::set<std::string> _live_marks;
  int _speaker_seq = 0;
};

}  // namespace dorlix
