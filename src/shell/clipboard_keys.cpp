#include "shell/clipboard_keys.h"

#include "platform/keysym_name.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <map>
#include <string>

namespace dorlix {
namespace {

enum class ClipboardAction { paste = 1, copy, cut, select_all };

// The letters on the V, C, X and A keys of the Ukrainian layout.
const std::map<std::string, ClipboardAction> CYRILLIC = {
    {"cyrillic_em", ClipboardAction::paste},
    {"cyrillic_es", ClipboardAction::copy},
    {"cyrillic_che", ClipboardAction::cut},
    {"cyrillic_ef", ClipboardAction::select_all},
};

// X keycodes of the physical V, C, X and A keys, the same in every layout.
const std::map<quint32, ClipboardAction> KEYCODES = {{55, ClipboardAction::paste},
                                                     {54, ClipboardAction::copy},
                                                     {53, ClipboardAction::cut},
                                                     {38, ClipboardAction::select_all}};

template <typename Field>
void act(Field* field, ClipboardAction action) {
  switch (action) {
    case ClipboardAction::paste: field->paste(); break;
    case ClipboardAction::copy: field->copy(); break;
    case ClipboardAction::cut: field->cut(); break;
    case ClipboardAction::select_all: field->selectAll(); break;
  }
}

class ClipboardKeys : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && _clipboard_key(target, static_cast<QKeyEvent*>(event))) return true;
    return QObject::eventFilter(target, event);
  }
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool _clipboard_key(QObject* target, QKeyEvent* event) {
  const Qt::KeyboardModifiers mods = event->modifiers();
  // AltGr arrives as GroupSwitch (or Control+Alt): characters typed with it are no shortcuts.
  if (!(mods & Qt::ControlModifier) || (mods & (Qt::AltModifier | Qt::GroupSwitchModifier))) return false;
  auto* line = qobject_cast<QLineEdit*>(target);
  auto* plain = qobject_cast<QPlainTextEdit*>(target);
  auto* rich = qobject_cast<QTextEdit*>(target);
  if (!line && !plain && !rich) return false;
  // Qt serves these itself; serving them again would paste twice.
  for (auto key : {QKeySequence::Paste, QKeySequence::Copy, QKeySequence::Cut, QKeySequence::SelectAll})
    if (event->matches(key)) return false;

  ClipboardAction action;
  if (auto it = CYRILLIC.find(lower(keysym_name(event->nativeVirtualKey()))); it != CYRILLIC.end()) {
    action = it->second;
  } else if (auto code = KEYCODES.find(event->nativeScanCode()); code != KEYCODES.end()) {
    action = code->second;
  } else {
    return false;
  }
  if (line)
    act(line, action);
  else if (plain)
    act(plain, action);
  else
    act(rich, action);
  return true;
}

void bind_clipboard_keys(QApplication& app) { app.installEventFilter(new ClipboardKeys(&app)); }

}  // namespace dorlix
