/*
 * Records a key combination into a line edit as text such as "ctrl+d+shift". A click starts a
 * capture; presses fill held_ and best_, the largest set seen, and releases empty held_, at which
 * point best_ is written to the field. Outside a capture, key events go to QLineEdit.
 */
#include "settings_ui/hotkey_edit.h"

#include "keyboard/key_names.h"
#include "platform/keysym_name.h"
#include "shell/theme.h"

#include <QKeyEvent>

namespace dorlix {
namespace {
std::optional<std::string> key_name(const QKeyEvent* event) {
  // Qt's X11 events carry the keysym, which the key table is keyed by.
  return tk_event_key_name(keysym_name(event->nativeVirtualKey()));
}

QString border(const char* colour) {
  return QString("QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 4px; }")
      .arg(QString::fromStdString(UI.at(colour)));
}
}  // namespace

HotkeyEdit::HotkeyEdit(QString hint, std::function<void(const QString&)> on_note, QWidget* parent)
    : QLineEdit(parent), hint_(std::move(hint)), on_note_(std::move(on_note)) {
  setStyleSheet(border("border"));
}

std::string HotkeyEdit::joined(const std::set<std::string>& keys) {
  std::string text;
  for (const auto& key : keys) text += (text.empty() ? "" : "+") + key;  // std::set is sorted
  return text;
}

QString HotkeyEdit::resting_note() const {
  const std::string value = text().trimmed().toStdString();
  return value.empty() ? hint_ : QString::fromStdString(pretty_hotkey(value));
}

void HotkeyEdit::start_capture() {
  capturing_ = true;
  held_.clear();
  best_.clear();
  setStyleSheet(border("accent"));
  on_note_("Натисни клавіші…  (Backspace — очистити)");
  setFocus(Qt::MouseFocusReason);
}

void HotkeyEdit::mousePressEvent(QMouseEvent* event) {
  QLineEdit::mousePressEvent(event);
  start_capture();
}

void HotkeyEdit::keyPressEvent(QKeyEvent* event) {
  if (!capturing_) return QLineEdit::keyPressEvent(event);
  event->accept();
  if (event->isAutoRepeat()) return;
  const auto name = key_name(event);
  // Backspace clears the field only while nothing else is held; after ctrl it is recorded like
  // another key.
  if (name == "backspace" && held_.empty()) {
    clear();
    finish(false);
    return;
  }
  if (!name) return;
  held_.insert(*name);
  // The >= lets a later set of equal size win: ctrl+a, then a released and b pressed, gives
  // ctrl+b.
  if (held_.size() >= best_.size()) best_ = held_;
  on_note_(QString::fromStdString(pretty_hotkey(joined(best_))));
}

void HotkeyEdit::keyReleaseEvent(QKeyEvent* event) {
  if (!capturing_) return QLineEdit::keyReleaseEvent(event);
  event->accept();
  // Auto-repeat can send releases for a key still held down; counting them would empty held_ and
  // end the capture early.
  if (event->isAutoRepeat()) return;
  if (const auto name = key_name(event)) held_.erase(*name);
  if (held_.empty()) finish(true);
}

void HotkeyEdit::focusOutEvent(QFocusEvent* event) {
  // Later releases go to another widget, so held_ might never empty; the capture ends here.
  if (capturing_) finish(true);
  QLineEdit::focusOutEvent(event);
}

void HotkeyEdit::finish(bool keep) {
  capturing_ = false;
  // When no named key was pressed, best_ is empty and the old text stays.
  if (keep && !best_.empty()) setText(QString::fromStdString(joined(best_)));
  setStyleSheet(border("border"));
  on_note_(resting_note());
}

}  // namespace dorlix
