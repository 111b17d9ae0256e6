#pragma once

#include "core/json.h"

#include <functional>
#include <memory>
#include <optional>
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
  // A dictation is starting: a sender that is slow to open prepares now. Never blocks.
  virtual void prepare() {}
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
// Under Wayland this is the chain chosen at start-up (see desktop_backends.h).
std::unique_ptr<KeySender> make_system_key_sender(std::vector<std::string> extra_terminals = {});

// The few key chords the program ever sends.
enum class KeyChord { ctrl_v = 1, ctrl_shift_v, enter, ctrl_enter, ctrl };

// The application that has the keyboard focus, as far as the desktop tells.
struct FocusedApp {
  std::string app_id;     // Wayland app_id, or the X11 WM_CLASS class
  std::string instance;   // X11 WM_CLASS instance; empty under Wayland
  bool xwayland = false;  // an X11 window (own X session or XWayland)
};

// One way of sending key chords. A chain tries its back-ends in order until one sends.
class KeyBackend {
 public:
  virtual ~KeyBackend() = default;
  virtual std::string name() const = 0;
  // Whether this back-end can reach the window that has the focus now; XTest, for example,
  // reaches only X11 windows. Called before each chord; must be quick.
  virtual bool reaches(const std::optional<FocusedApp>& /*focused*/) { return true; }
  // A dictation's key went down: a back-end that is slow to open (a portal session) opens now,
  // so the paste at the end does not wait. Never blocks, never throws.
  virtual void prepare() {}
  // Sends the chord; false, after logging why, when it was not sent. Never throws.
  virtual bool send(KeyChord chord) = 0;
};

// Asks the desktop which application has the focus; nothing when it cannot tell.
using FocusProbe = std::function<std::optional<FocusedApp>()>;

// The KeySender over back-ends tried in order. `on_unsent` is called (on the caller's thread) when
// no back-end sent a paste, so the user can be told the text waits on the clipboard.
std::unique_ptr<KeySender> make_chain_key_sender(std::vector<std::unique_ptr<KeyBackend>> backends, FocusProbe focus,
                                                 std::vector<std::string> extra_terminals,
                                                 std::function<void()> on_unsent = {});

}  // namespace dorlix
