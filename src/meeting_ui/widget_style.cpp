#include "meeting_ui/widget_style.h"

#include "shell/theme.h"

#include <QFrame>
#include <QPushButton>
#include <QTextDocument>
#include <QTextEdit>

namespace dorlix {

// The lookup is checked, so the name must exist in the palette.
QString css(const char* ui_name) { return QString::fromStdString(UI.at(ui_name)); }

QString button_css(const QString& fill, const QString& hover, const QString& text, int radius) {
  // Each arg() call fills the lowest markers left, so the call order matters: fill and text take
  // %1 and %2, radius %3, hover and the disabled colour %4 and %5.
  return QString("QPushButton { background: %1; color: %2; border: none; border-radius: %3px; padding: 0; }"
                 " QPushButton:hover { background: %4; } QPushButton:disabled { color: %5; }")
      .arg(fill, text)
      .arg(radius)
      .arg(hover, css("muted"));
}

QPushButton* make_button(const QString& text, QWidget* parent, int width, int height, int radius, int font_pt,
                         bool bold, const QString& fill, const QString& hover, const QString& color) {
  auto* button = new QPushButton(text, parent);
  // A width of zero or less leaves the sizing to the layout.
  if (width > 0) button->setFixedWidth(width);
  button->setFixedHeight(height);
  button->setCursor(Qt::PointingHandCursor);
  // Clicking a button must not take the keyboard focus from a field being typed in.
  button->setFocusPolicy(Qt::NoFocus);
  button->setFont(ui_font(font_pt, bold ? QFont::Bold : QFont::Normal));
  button->setStyleSheet(button_css(fill, hover, color, radius));
  return button;
}

QPushButton* bar_button(const QString& text, QWidget* parent, int width) {
  return make_button(text, parent, width, 38, 12, 13, true, "transparent", css("panel2"), css("muted"));
}

QTextEdit* make_text_area(QWidget* parent, const char* bg, const char* fg, bool read_only) {
  auto* field = new QTextEdit(parent);
  field->setAcceptRichText(false);
  field->setLineWrapMode(QTextEdit::WidgetWidth);
  field->setFont(ui_font(11));
  field->setFrameShape(QFrame::NoFrame);
  // Leaves the style sheet's padding as the only inset.
  field->document()->setDocumentMargin(0);
  field->setStyleSheet(QString("QTextEdit { background: %1; color: %2; border: none; padding: 10px 12px; }"
                               " QScrollBar:vertical { background: %1; width: 10px; }"
                               " QScrollBar::handle:vertical { background: %3; border-radius: 4px; }"
                               " QScrollBar::handle:vertical:hover { background: %4; }")
                           .arg(css(bg), css(fg), css("panel2"), css("border")));
  if (read_only) {
    field->setReadOnly(true);
    // Comes after setReadOnly(), which resets these flags; keyboard selection would otherwise be
    // lost.
    field->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Keyboard selection can bring up a cursor, so zero width hides it.
    field->setCursorWidth(0);
  } else {
    field->setCursorWidth(2);
    field->setUndoRedoEnabled(true);
  }
  return field;
}

}  // namespace dorlix
