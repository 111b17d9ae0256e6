#pragma once

#include <QPoint>
#include <QString>

#include <optional>

class QWidget;

namespace dorlix {

// The export's questions to the user; tests answer them without modal windows.
class MeetingDialogs {
 public:
  virtual ~MeetingDialogs() = default;
  // "docx", "md" or "json"; nothing when the menu was dismissed.
  virtual std::optional<QString> pick_format(QWidget* parent, QPoint at) = 0;
  // The chosen path; nothing when cancelled.
  virtual std::optional<QString> save_path(QWidget* parent, const QString& initial_name, const QString& extension,
                                           const QString& type_name) = 0;
  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
};

// QMenu, QFileDialog and QMessageBox.
MeetingDialogs& real_meeting_dialogs();

}  // namespace dorlix
