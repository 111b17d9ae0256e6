/*
 * Shows a small fixed-size dialog that asks for an e-mail address and passes the outcome to a
 * callback. The connect button and Enter both lead to submit, which either shows an error and
 * stays open or hands over the address and closes. Cancelling or closing reports std::nullopt from
 * the finished handler instead, and answered_ keeps that handler quiet once an address was given.
 */
#include "cloud_ui/email_dialog.h"

#include "cloud/account.h"
#include "shell/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace dorlix {
namespace {}  // namespace

EmailDialog::EmailDialog(QWidget* parent, Done done) : QDialog(parent), done_(std::move(done)) {
  setWindowTitle("Dorlix · підключення хмари");
  setFixedSize(460, 250);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  // Qt deletes the dialog once it closes, so a pointer from _ask_email must not be used or deleted
  // after that.
  setAttribute(Qt::WA_DeleteOnClose);
  setStyleSheet(QString("QDialog { background: %1; }").arg(ui_css("bg")));

  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(24, 20, 24, 18);
  box->setSpacing(8);
  // The widgets are created without a parent; adding them to the layout makes the dialog their
  // owner.
  auto* heading = new QLabel("Підключення хмари");
  heading->setFont(ui_font(15, QFont::Bold));
  heading->setStyleSheet(QString("color: %1;").arg(ui_css("text")));
  auto* text = new QLabel("Вкажи пошту — ми створимо акаунт і самі впишемо токен.\n"
                          "Цим же токеном заходиш у веб-кабінет з браузера.");
  text->setWordWrap(true);
  text->setFont(ui_font(11));
  text->setStyleSheet(QString("color: %1;").arg(ui_css("muted")));
  email_ = new QLineEdit;
  email_->setPlaceholderText("наприклад, olena@ukr.net");
  email_->setMinimumHeight(36);
  email_->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
                                " padding: 0 10px; }")
                            .arg(ui_css("panel2"), ui_css("text"), ui_css("border")));
  error_ = new QLabel;
  error_->setTextFormat(Qt::PlainText);
  error_->setFont(ui_font(10));
  error_->setStyleSheet(QString("color: %1;").arg(ui_css("danger")));
  connect_ = new QPushButton("Підключити");
  connect_->setDefault(true);
  connect_->setMinimumHeight(36);
  connect_->setFont(ui_font(12, QFont::Bold));
  connect_->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                                  " padding: 0 16px; }")
                              .arg(ui_css("accent"), ui_css("on_accent")));
  cancel_ = new QPushButton("Скасувати");
  cancel_->setMinimumHeight(36);
  cancel_->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                                 " padding: 0 16px; }")
                             .arg(ui_css("panel2"), ui_css("text")));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(connect_);

  box->addWidget(heading);
  box->addWidget(text);
  box->addWidget(email_);
  box->addWidget(error_);
  box->addStretch(1);
  box->addLayout(buttons);

  QObject::connect(connect_, &QPushButton::clicked, this, &EmailDialog::submit);
  QObject::connect(email_, &QLineEdit::returnPressed, this, &EmailDialog::submit);
  QObject::connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Accepting and rejecting both end here. Escape and the window's close button count as
  // rejecting, so they need no handlers of their own.
  QObject::connect(this, &QDialog::finished, this, [this](int) {
    if (answered_) return;
    answered_ = true;
    if (done_) done_(std::nullopt);
  });
  email_->setFocus();
}

void EmailDialog::submit() {
  const std::string email = email_->text().trimmed().toStdString();
  if (!is_valid_email(email)) {
    // answered_ stays false here, so cancelling after a mistyped address still reports
    // std::nullopt.
    error_->setText("Схоже, у пошті помилка — перевір.");
    return;
  }
  // Must come before accept(), which emits finished: with the flag unset, the handler would send
  // std::nullopt after the address. done_ runs while the dialog is still open and must not delete
  // it, since accept() follows.
  answered_ = true;
  if (done_) done_(email);
  accept();
}

EmailDialog* _ask_email(QWidget* parent, EmailDialog::Done done) {
  auto* dialog = new EmailDialog(parent, std::move(done));
  // open() returns at once without an event loop of its own; the answer arrives later through
  // `done`.
  dialog->open();
  return dialog;
}

}  // namespace dorlix
