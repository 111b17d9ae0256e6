#pragma once

#include "core/json.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

// Synthetic keystrokes into whichever application has the keyboard focus. Calls are
// synchronous, meant for worker threads, and never throw: a failure is logged, and a failed
// Ctrl tap is not even logged.
class KeySender {
 public:
  virtual ~KeySender() = default;
  // The paste shortcut.
  virtual void send_ctrl_v() = 0;
  // Enter, or Ctrl+Enter when `auto_submit_key` asks for the modifier form.
  virtual void send_submit(std::string_view auto_submit_key) = 0;
  // Ctrl pressed and released alone.
  virtual void tap_ctrl() = 0;
};

// "ctrl+enter" and "ctrl_enter" in any case; anything else, empty included, means plain Enter.
bool submit_with_modifier(std::string_view auto_submit_key);

// Terminal emulators, by WM_CLASS instance or class in lower case. Ctrl+V there is the shell's
// "insert next character literally", so they get Ctrl+Shift+V. xterm and rxvt-unicode are left
// out: Ctrl+Shift+V does not paste the clipboard there by default.
extern const std::vector<std::string> TERMINAL_CLASSES;

// True when the window's instance or class, in any case, is in TERMINAL_CLASSES or `extra`.
bool is_terminal_window(std::string_view instance, std::string_view window_class,
                        const std::vector<std::string>& extra = {});

// The `paste_terminal_classes` setting: a list of strings, else nothing, with a warning unless absent.
std::vector<std::string> extra_terminal_classes(const Json& setting);

// The sender of the system the program runs on; `extra_terminals` extends TERMINAL_CLASSES.
std::unique_ptr<KeySender> make_system_key_sender(std::vector<std::string> extra_terminals = {});

}  // namespace dorlix
