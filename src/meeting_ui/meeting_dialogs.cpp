/*
 * Implements the export's questions and messages with modal Qt widgets, each call blocking until
 * the user answers and turning a dismissal into an empty optional.
 */
#include "meeting_ui/meeting_dialogs.h"

#include "shell/theme.h"

#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>

namespace dorlix {
namespace {

class RealDialogs : public MeetingDialogs {
 public:
  std::optional<QString> pick_format(QWidget* parent, QPoint at) override {
    QMenu menu(parent);
    menu.setTearOffEnabled(false);
    menu.setStyleSheet(QString("QMenu { background: %1; color: %2; border: none; }"
                               " QMenu::item:selected { background: %3; color: %2; }")
                           .arg(ui_css("panel2"), ui_css("text"), ui_css("border")));
    // The data strings, not the visible labels, are what the caller receives, and the export looks
    // its file extension up by them.
    menu.addAction("Word (.docx)")->setData("docx");
    menu.addAction("Markdown (.md)")->setData("md");
    menu.addAction("JSON (.json)")->setData("json");
    QAction* chosen = menu.exec(at);
    if (!chosen) return std::nullopt;
    return chosen->data().toString();
  }

  std::optional<QString> save_path(QWidget* parent, const QString& initial_name, const QString& extension,
                                   const QString& type_name) override {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // The extension arrives with its dot, as ".docx", while the suffix is set without it: mid(1)
    // gives "docx". It is added when the user types a name with no suffix.
    dialog.setDefaultSuffix(extension.mid(1));
    dialog.selectFile(initial_name);
    dialog.setNameFilter(type_name + " (*" + extension + ")");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first();
  }

  void information(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::information(parent, title, text);
  }

  void error(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::critical(parent, title, text);
  }
};

}  // namespace

MeetingDialogs& real_meeting_dialogs() {
  // Created on first use and shared by every caller; the class holds no state, so windows can use
  // the same object.
  static RealDialogs dialogs;
  return dialogs;
}

}  // namespace dorlix
