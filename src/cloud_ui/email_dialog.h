#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace dorlix {

// "Підключення хмари": asks for an address over the settings window. Modal to its parent,
// always on top; the answer comes through the callback, not from a nested event loop.
class EmailDialog : public QDialog {
  Q_OBJECT
 public:
  using Done = std::function<void(std::optional<std::string> email)>;
  EmailDialog(QWidget* parent, Done done);

  QLineEdit* email() const { return email_; }
  QLabel* error() const { return error_; }
  QPushButton* connect_button() const { return connect_; }
  QPushButton* cancel_button() const { return cancel_; }

 private:
  void submit();

  Done done_;
  bool answered_ = false;
  QLineEdit* email_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* connect_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// Opens the dialog and returns at once; `done` gets the trimmed address, or nothing when the
// user cancelled or closed it. Returns the dialog (it deletes itself when closed).
EmailDialog* _ask_email(QWidget* parent, EmailDialog::Done done);

}  // namespace dorlix
