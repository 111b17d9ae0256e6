#pragma once

#include <QWidget>

#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace dorlix {

class ArchiveChat;

// An ordinary window for questions across the archive of meetings. Each question is answered on
// "archive-ask"; the answer comes back by a queued call and is dropped when the window is gone.
class ArchiveChatWindow : public QWidget {
 public:
  static constexpr const char* HINTS[] = {"Заперечення, що повторюються", "Усі action items за тиждень",
                                          "Хто згадував ціну?"};

  // GUI thread; builds and shows the window.
  ArchiveChatWindow(QWidget* root, std::shared_ptr<const ArchiveChat> archive_chat);

  void _ask();
  // Replaces the placeholder line with the answer; GUI thread.
  void _show_answer(const std::string& answer);

  QLineEdit* question_field() const { return question_; }
  QTextEdit* output() const { return output_; }
  QLabel* count_label() const { return count_; }
  QPushButton* ask_button() const { return ask_; }
  QPushButton* hint_button(int index) const { return hints_[index]; }

 private:
  void append(const QString& text, bool question_style);

  std::shared_ptr<const ArchiveChat> chat_;
  QLabel* count_ = nullptr;
  QLineEdit* question_ = nullptr;
  QPushButton* ask_ = nullptr;
  QPushButton* hints_[3] = {};
  QTextEdit* output_ = nullptr;
};

}  // namespace dorlix
