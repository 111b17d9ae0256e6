#pragma once

#include "core/json.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace dorlix {

class DictationStore;

inline constexpr int HISTORY_ROWS = 50;
inline constexpr int PREVIEW_CHARS = 130;
inline constexpr int SEARCH_DEBOUNCE_MS = 250;

// Icon and `UI` colour name of a record's status.
extern const std::map<std::string, std::string> STATUS_ICON;
extern const std::map<std::string, std::string> STATUS_COLOR;
std::string status_icon(const std::string& status);
std::string status_color(const std::string& status);

// "2025·03·01 14-05-09" from an id.
std::string history_time(const std::string& id);
// One line of text or error, with the highlight brought into view; "(тиша)" when empty.
std::string history_preview(const Json& record, const std::string& highlight);
// Pinned first, newest first inside each group.
std::vector<Json> order_pinned_first(std::vector<Json> records);

// The controller's retry: (status, text or error).
using RetryDictation = std::function<std::pair<std::string, std::string>(const std::string& id)>;

// The latest dictations with search, copy, play, retry and pin.
class HistoryWindow : public QWidget {
 public:
  HistoryWindow(QWidget* root, DictationStore& store, RetryDictation retry);

  void redraw();
  int redraw_count() const { return redraws_; }
  QLineEdit* search_entry() const { return search_; }
  QLabel* count_line() const { return count_; }
  QPushButton* clear_button() const { return clear_; }
  // Rows on screen, in order: each row's record id.
  const std::vector<std::string>& row_ids() const { return row_ids_; }
  // The button of a row ("📋", "▶", "🔄", "⭐"/"☆"), or null when the row has none.
  QPushButton* row_button(const std::string& id, const QString& text) const;
  QWidget* row(const std::string& id) const;

  void retry(const std::string& id);
  void play(const std::string& id);
  // Scrolls to the record and sets it apart; one too old for the list is searched for by its id.
  void focus_record(const std::string& id);
  const std::string& focused_record() const { return focused_; }
  QScrollArea* scroll_area() const { return scroll_; }

 private:
  QWidget* build_row(const Json& record, const std::string& highlight);

  DictationStore& store_;
  RetryDictation retry_;
  QLineEdit* search_ = nullptr;
  QPushButton* clear_ = nullptr;
  QLabel* count_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_layout_ = nullptr;
  QTimer* debounce_ = nullptr;
  int redraws_ = 0;
  std::string focused_;
  std::vector<std::string> row_ids_;
  std::map<std::string, QWidget*> rows_;
  // Shown as pending while a retry runs; never written to the store, so a retry that finds no
  // audio cannot leave a record pending for ever.
  std::map<std::string, int> retrying_;
};

// Plays a stored WAV on thread "play-wav"; falls back to the desktop's handler, then the log.
void play_dictation_audio(const std::string& path);

}  // namespace dorlix
