#pragma once

#include "meeting/full_pass.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace dorlix {

class ArchiveChat;

// The newest meeting's full pass again, offered when its recordings are kept. `run` is called on
// a worker thread and calls `progress` from others.
struct ArchiveReprocess {
  std::filesystem::path transcript;
  std::function<FullPassOutcome(const std::function<void(const std::string&)>& progress)> run;
};

// An ordinary window for questions across the archive of meetings. Each question is answered on
// "archive-ask"; the answer comes back by a queued call and is dropped when the window is gone.
class ArchiveChatWindow : public QWidget {
 public:
  static constexpr const char* HINTS[] = {"Заперечення, що повторюються", "Усі action items за тиждень",
                                          "Хто згадував ціну?"};

  // GUI thread; builds and shows the window. "🔄 Переобробити" shows only when `reprocess` has a run.
  ArchiveChatWindow(QWidget* root, std::shared_ptr<const ArchiveChat> archive_chat, ArchiveReprocess reprocess = {});

  void _ask();
  // Replaces the placeholder line with the answer; GUI thread.
  void _show_answer(const std::string& answer);
  void _reprocess();
  // GUI thread.
  void _show_reprocess_progress(const std::string& text);
  void _show_reprocess_outcome(const FullPassOutcome& outcome);

  QLineEdit* question_field() const { return question_; }
  QTextEdit* output() const { return output_; }
  QLabel* count_label() const { return count_; }
  QPushButton* ask_button() const { return ask_; }
  QPushButton* hint_button(int index) const { return hints_[index]; }
  QPushButton* reprocess_button() const { return reprocess_btn_; }
  QLabel* reprocess_status() const { return reprocess_status_; }

 private:
  void append(const QString& text, bool question_style);

  std::shared_ptr<const ArchiveChat> chat_;
  QLabel* count_ = nullptr;
  QLineEdit* question_ = nullptr;
  QPushButton* ask_ = nullptr;
  QPushButton* hints_[3] = {};
  QTextEdit* output_ = nullptr;
  ArchiveReprocess reprocess_;
  QPushButton* reprocess_btn_ = nullptr;
  QLabel* reprocess_status_ = nullptr;
};

}  // namespace dorlix
