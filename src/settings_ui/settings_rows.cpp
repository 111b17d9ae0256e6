/*
 * Holds the building blocks of the settings pages: free functions for text, cards and labels, and
 * the SettingsWindow methods that make whole rows. A row method reads its setting from the
 * configuration, binds the starting value, connects the widget's change signal to set_bound,
 * stores the widget in controls_ under the key and appends the row to body_. Starting values are
 * put into the widgets before the signals are connected, so building a page reports no changes.
 */
#include "settings_ui/settings_window.h"

#include "core/config.h"
#include "settings_ui/hotkey_edit.h"
#include "settings_ui/settings_rows.h"
#include "shell/shell_host.h"
#include "shell/theme.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace dorlix {
namespace settings_rows {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Null gives an empty field and strings appear without quotes. Everything else falls back to its
// JSON text, such as true or 0.22.
QString value_text(const Json& value) {
  if (value.is_string()) return qs(value.get<std::string>());
  if (value.is_null()) return {};
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // A float like 300.0 is shown as 300. The limit of 1e15 keeps the cast well inside the range
    // of long long; larger numbers keep their JSON form.
    if (std::floor(d) == d && std::abs(d) < 1e15) return QString::number(static_cast<long long>(d));
  }
  return qs(value.dump());
}

QString grouped(long long n) {
  QString digits = QString::number(n < 0 ? -n : n);
  // Works from the right, so an insertion does not move the positions still to come. For 1234567
  // the spaces go in at 4 and then at 1, giving 1 234 567; three digits or fewer are left alone.
  for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, ' ');
  return n < 0 ? "-" + digits : digits;
}

QFrame* card(QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName("card");
  // The selector with the object name limits the background to the card itself. QLabel is also a
  // QFrame, so a bare QFrame rule would paint the labels inside as well.
  frame->setStyleSheet(QString("QFrame#card { background: %1; border-radius: 10px; }").arg(ui_css("panel")));
  return frame;
}

QLabel* label(const QString& text, int size, QFont::Weight weight, const char* fg) {
  auto* l = new QLabel(text);
  // QLabel guesses the format by default, and text from the configuration or a prompt name that
  // looks like HTML would be rendered as such.
  l->setTextFormat(Qt::PlainText);
  l->setFont(ui_font(size, weight));
  l->setStyleSheet(QString("color: %1; background: transparent;").arg(ui_css(fg)));
  return l;
}

}  // namespace settings_rows

namespace {

// Qt's own password character differs between styles; the masked keys show "•".
class BulletStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    // Only this hint is answered here; the others pass on to the underlying style.
    if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

}  // namespace

using namespace settings_rows;

QPushButton* SettingsWindow::_btn(QWidget* parent, const QString& text, std::function<void()> command, bool accent,
                                  bool danger) {
  auto* button = new QPushButton(text, parent);
  button->setFont(ui_font(12, accent ? QFont::Bold : QFont::Normal));
  button->setCursor(Qt::PointingHandCursor);
  // accent wins if both flags are set, and the same order is used for all three colours.
  const QString fill = accent ? ui_css("accent") : danger ? ui_css("danger") : ui_css("panel2");
  const QString fg = accent ? ui_css("on_accent") : danger ? QString("#ffffff") : ui_css("text");
  const QString hover = accent ? ui_css("accent_h") : danger ? ui_css("danger_h") : ui_css("border");
  button->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; "
                                "padding: 7px 14px; } QPushButton:hover { background: %3; }")
                            .arg(fill, fg, hover));
  connect(button, &QPushButton::clicked, this, [command = std::move(command)] {
    // An empty command is allowed: the key helper's button passes none and connects its own
    // handler.
    if (command) command();
  });
  // A parent without a layout still owns the button, but the caller then has to place it.
  if (parent && parent->layout()) parent->layout()->addWidget(button);
  return button;
}

QLabel* SettingsWindow::_note(const QString& text) {
  QLabel* note = label(text, 11, QFont::Normal, "muted");
  note->setWordWrap(true);
  note->setMaximumWidth(640);
  body_->addWidget(note);
  return note;
}

void SettingsWindow::_title(const QString& text, const QString& sub) {
  body_->addWidget(label(text, 20, QFont::Bold));
  if (!sub.isEmpty()) {
    QLabel* subtitle = label(sub, 11, QFont::Normal, "muted");
    subtitle->setWordWrap(true);
    subtitle->setMaximumWidth(620);
    body_->addWidget(subtitle);
  }
  body_->addSpacing(8);
}

// Makes a text row for one setting. The value is bound as a string whatever its JSON type, so
// numeric settings also travel as text and are converted, where needed, in apply_bound_values.
QWidget* SettingsWindow::_field(const std::string& key, const QString& text, const QString& hint, int width) {
  auto* row = card();
  auto* layout = new QHBoxLayout(row);
  QLabel* name = label(text);
  name->setFixedWidth(195);
  layout->addWidget(name);
  const Json value = host_.shell_config().get(key);
  bind(key, BoundValue::Kind::str, Json(value_text(value).toStdString()));
  auto* edit = new QLineEdit(value_text(value));
  // A width of 40 gives 320 pixels; 22 or less ends at the minimum of 180.
  edit->setFixedWidth(std::max(180, 8 * width));
  edit->setFont(ui_font(12));
  connect(edit, &QLineEdit::textChanged, this, [this, key](const QString& t) { set_bound(key, t.toStdString()); });
  layout->addWidget(edit);
  if (std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), key) != SECRET_KEYS.end()) {
    // One style serves all the masked fields. setStyle does not take ownership, so the object has
    // to outlive the edits, and the static pointer keeps it for the whole run.
    static BulletStyle* bullets = new BulletStyle();
    edit->setStyle(bullets);
    edit->setEchoMode(QLineEdit::Password);
    auto* show_key = new QCheckBox("Показати ключ");
    connect(show_key, &QCheckBox::toggled, edit,
            [edit](bool on) { edit->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    layout->addWidget(show_key);
  }
  if (!hint.isEmpty()) {
    QLabel* h = label(hint, 10, QFont::Normal, "muted");
    h->setWordWrap(true);
    h->setMaximumWidth(270);
    layout->addWidget(h, 1);
  } else {
    // Without a hint the stretch takes the free space, so the edit stays at the left as in the
    // other rows.
    layout->addStretch(1);
  }
  controls_[key] = edit;
  body_->addWidget(row);
  return row;
}

QWidget* SettingsWindow::_hotkey_field(const std::string& key, const QString& text, const QString& hint) {
  auto* row = card();
  auto* layout = new QHBoxLayout(row);
  QLabel* name = label(text);
  name->setFixedWidth(195);
  layout->addWidget(name);
  QLabel* note = label("", 10, QFont::Normal, "muted");
  // The edit reports its messages through this callback, so the note label has to exist first.
  auto* edit = new HotkeyEdit(hint, [note](const QString& t) { note->setText(t); });
  edit->setFixedWidth(210);
  edit->setFont(mono_font(12));
  const QString value = value_text(host_.shell_config().get(key));
  edit->setText(value);
  bind(key, BoundValue::Kind::str, value.toStdString());
  connect(edit, &QLineEdit::textChanged, this, [this, key](const QString& t) { set_bound(key, t.toStdString()); });
  // Done after setText, so the note starts with the resting text that the edit gives for its
  // loaded value.
  note->setText(edit->resting_note());
  layout->addWidget(edit);
  layout->addWidget(note, 1);
  controls_[key] = edit;
  body_->addWidget(row);
  return row;
}

QWidget* SettingsWindow::_toggle(const std::string& key, const QString& text, const QString& hint) {
  auto* row = card();
  auto* layout = new QHBoxLayout(row);
  auto* box = new QCheckBox(text);
  box->setFont(ui_font(12));
  // A setting that is absent is shown as off, and that false is also what gets bound.
  const bool on = host_.shell_config().get_bool(key, false);
  box->setChecked(on);
  bind(key, BoundValue::Kind::boolean, on);
  connect(box, &QCheckBox::toggled, this, [this, key](bool v) { set_bound(key, v); });
  layout->addWidget(box);
  if (!hint.isEmpty()) {
    QLabel* h = label(hint, 10, QFont::Normal, "muted");
    h->setWordWrap(true);
    h->setMaximumWidth(300);
    layout->addWidget(h, 1);
  } else {
    layout->addStretch(1);
  }
  controls_[key] = box;
  body_->addWidget(row);
  return row;
}

}  // namespace dorlix
