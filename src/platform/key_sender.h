#pragma once

#include <memory>
#include <string_view>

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

// The sender of the system the program runs on.
std::unique_ptr<KeySender> make_system_key_sender();

}  // namespace dorlix
