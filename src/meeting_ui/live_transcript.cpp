/*
 * Writes speech into a QTextDocument as it arrives and swaps provisional text for final text.
 * put_partial inserts or overwrites a role's live line, and add_line deletes that line before
 * appending the finished one. Both find the live text through live_range, which trusts _live_marks
 * to say whether a role has any and then scans character formats for its position. Positions are
 * looked up afresh for each edit, so edits elsewhere in the document cannot leave them stale.
 */
#include "meeting_ui/live_transcript.h"

#include "meeting_ui/meeting_menus.h"
#include "meeting_ui/widget_style.h"
#include "shell/theme.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace dorlix {

LiveTranscript::LiveTranscript(QTextDocument* document) : doc_(document) {
  meta_.setForeground(ui_color("muted"));
  meta_.setFontPointSize(9);
  meta_.setProperty(STYLE_PROPERTY, QStringLiteral("meta"));
  partial_.setForeground(ui_color("muted"));
  partial_.setFontItalic(true);
  partial_.setFontPointSize(11);
  partial_.setProperty(STYLE_PROPERTY, QStringLiteral("partial"));
}

// A role's format is built once and cached, so its colour stays the same for the life of this
// object. Roles outside ROLE_COLORS draw from SPEAKER_COLORS in order of first appearance; with
// six colours, the seventh such role has index 6 % 6 = 0 and shares the first one's colour.
QTextCharFormat LiveTranscript::role_format(const std::string& role) {
  auto it = role_formats_.find(role);
  if (it != role_formats_.end()) return it->second;
  QString color;
  for (const auto& [name, ui_name] : ROLE_COLORS) {
    if (name == role) color = ui_color(ui_name).name();
  }
  if (color.isEmpty()) {
    color = qs(SPEAKER_COLORS[static_cast<std::size_t>(_speaker_seq) % SPEAKER_COLORS.size()]);
    ++_speaker_seq;
  }
  QTextCharFormat format;
  format.setForeground(QColor(color));
  format.setFontWeight(QFont::Bold);
  format.setFontPointSize(11);
  format.setProperty(STYLE_PROPERTY, qs("role_" + role));
  return role_formats_.emplace(role, format).first->second;
}

QString LiveTranscript::role_color(const std::string& role) { return role_format(role).foreground().color().name(); }

void LiveTranscript::add_line(const std::string& role, const std::string& ts, const std::string& text) {
  // The live line goes first, otherwise the same speech would stand in the document twice. Live
  // lines of other roles stay where they are, above the line added here.
  remove_live(role);
  const QTextCharFormat style = role_format(role);
  QTextCursor cursor(doc_);
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  cursor.insertText(qs("[" + ts + "] "), meta_);
  cursor.insertText(qs(role + ": "), style);
  cursor.insertText(qs(text) + QStringLiteral("\n\n"), QTextCharFormat());
  cursor.endEditBlock();
}

void LiveTranscript::put_partial(const std::string& role, const std::string& text) {
  QTextCharFormat format = partial_;
  format.setProperty(LIVE_PROPERTY, qs("live_" + role));
  // One line by definition: a line break inside would split what the mark has to cover.
  QString line = qs(role + ": " + text);
  line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  const QString body = line + QStringLiteral("\n");
  QTextCursor cursor(doc_);
  // For a role not yet in _live_marks this gives {-1, -1}, and the text goes to the end. Otherwise
  // the old line is selected and insertText replaces it in place.
  const auto [start, end] = live_range(role);
  if (start >= 0) {
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
  } else {
    cursor.movePosition(QTextCursor::End);
  }
  cursor.insertText(body, format);
  _live_marks.insert(role);
}

void LiveTranscript::remove_live(const std::string& role) {
  // The range is taken before the mark is erased, because live_range reports nothing for a role
  // missing from _live_marks.
  const auto [start, end] = live_range(role);
  _live_marks.erase(role);
  if (start < 0) return;
  QTextCursor cursor(doc_);
  cursor.setPosition(start);
  cursor.setPosition(end, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
}

void LiveTranscript::drop_partials() {
  // Iterates over a copy, since remove_live erases from _live_marks during the loop.
  const std::set<std::string> roles = _live_marks;
  for (const auto& role : roles) remove_live(role);
}

std::pair<int, int> LiveTranscript::live_range(const std::string& role) const {
  if (!_live_marks.count(role)) return {-1, -1};
  const QString mark = qs("live_" + role);
  int start = -1;
  int end = -1;
  // Live lines sit at or near the end, so the search runs backwards and stops at the first
  // block above the marked text.
  for (QTextBlock block = doc_->lastBlock(); block.isValid(); block = block.previous()) {
    bool in_block = false;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.charFormat().property(LIVE_PROPERTY).toString() != mark) continue;
      in_block = true;
      const int from = fragment.position();
      const int to = from + fragment.length();
      start = start < 0 ? from : std::min(start, from);
      end = std::max(end, to);
    }
    if (!in_block && start >= 0) break;
  }
  if (start < 0) return {-1, -1};
  // The line end closing the live text belongs to it.
  if (end < doc_->characterCount() - 1 && doc_->characterAt(end) == QChar::ParagraphSeparator) ++end;
  return {start, end};
}

std::set<std::string> LiveTranscript::styles_at(int position) const {
  std::set<std::string> styles;
  const QTextBlock block = doc_->findBlock(position);
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    const QTextFragment fragment = it.fragment();
    if (position < fragment.position() || position >= fragment.position() + fragment.length()) continue;
    const QTextCharFormat format = fragment.charFormat();
    // A live line carries both properties, so it yields two names, such as "partial" and "live_Я".
    // A position on a paragraph separator is in no fragment and yields an empty set.
    for (int property : {STYLE_PROPERTY, LIVE_PROPERTY}) {
      const QString name = format.property(property).toString();
      if (!name.isEmpty()) styles.insert(name.toStdString());
    }
  }
  return styles;
}

}  // namespace dorlix
