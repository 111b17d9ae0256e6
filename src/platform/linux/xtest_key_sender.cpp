#include "platform/linux/xtest_key_sender.h"

#include "core/log.h"
#include "core/step_trace.h"
#include "platform/linux/x11_focus_class.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pthread.h>
#include <ctime>

namespace dorlix {
namespace {

// Steps are sent in list order, so a list must release whatever it presses; nothing else lifts the
// keys.
struct KeyStep {
  KeySym keysym;
  bool press;
};

// Keycodes of the physical keys on evdev keymaps (the Linux kernel code plus 8). Used only when
// the layout has no such keysym, e.g. a Ukrainian-only layout without a Latin "v".
KeyCode evdev_fallback(KeySym keysym) {
  switch (keysym) {
    // The kernel code of V is 47, and 47 + 8 = 55.
    case XK_v: return 55;
    case XK_Return: return 36;
    case XK_Control_L: return 37;
    case XK_Shift_L: return 50;
    // No key has code 0, so keycode() takes it as "not found" and throws.
    default: return 0;
  }
}

int return_from_io_error(Display*) { return 0; }
void mark_lost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

class Connection {
 public:
  explicit Connection(const std::string& name) : display_(XOpenDisplay(name.empty() ? nullptr : name.c_str())) {
    if (!display_) {
      const char* env = std::getenv("DISPLAY");
      throw std::runtime_error("cannot open X display '" + (name.empty() ? std::string(env ? env : "") : name) + "'");
    }
    // A server lost in the middle of a paste must not end the program: Xlib's default handlers
    // exit. The calls on a dead connection then fail and the paste is given up.
    static std::once_flag io_handler_once;
    std::call_once(io_handler_once, [] { XSetIOErrorHandler(&return_from_io_error); });
    XSetIOErrorExitHandler(display_, &mark_lost, &lost_);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
      XCloseDisplay(display_);
      throw std::runtime_error("the X server has no XTEST extension");
    }
  }
  ~Connection() { XCloseDisplay(display_); }
  Display* display() const { return display_; }
  // The server went away (or was restarted): every call on this connection now does nothing.
  bool lost() const { return lost_.load(); }
  // A round trip, so that a server gone since the last keystroke is noticed before Xlib's key
  // lookups run on the dead connection (they crash there). It also reads the keyboard events
  // Xlib asked for to keep its key map current when another layout is loaded; they are dropped
  // here, or they would pile up in a queue nobody reads.
  bool alive() {
    XSync(display_, False);
    while (!lost() && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
    return !lost();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The active layout comes first, so a remapped key is found where it really is; the fixed codes
  // are only the second choice.
  KeyCode keycode(KeySym keysym) const {
    KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0) code = evdev_fallback(keysym);
    if (code == 0) throw std::runtime_error(std::string("no key code for ") + XKeysymToString(keysym));
    return code;
  }

  void send(const std::vector<KeyStep>& steps) {
    // Every keycode is looked up before the first press, so a missing one never leaves a
    // modifier held down.
    std::vector<KeyCode> codes;
    codes.reserve(steps.size());
    for (const auto& step : steps) codes.push_back(keycode(step.keysym));
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (!XTestFakeKeyEvent(display_, codes[i], steps[i].press ? True : False, CurrentTime)) {
        throw std::runtime_error("XTestFakeKeyEvent failed");
      }
    }
    XSync(display_, False);
    if (lost()) throw std::runtime_error("the X server connection was lost");
  }

 private:
  Display* display_;
  std::atomic<bool> lost_{false};
};

// Writing to a server that went away raises SIGPIPE, which would end the program: the signal
// is blocked on this thread while the connection is used, and taken if a write raised it.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~PipeSignalHeld() {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_, nullptr, &no_wait) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t before_;
};

// One connection kept for every keystroke, so a paste does not wait for a new one to be set up;
// calls from several threads take turns. A lost connection is replaced and the keys sent once
// more on the new one (a server that went away got none of them).
class SharedConnection {
 public:
  explicit SharedConnection(std::string name) : name_(std::move(name)) {}

  template <typename Work>
  void use(Work&& work) {
    std::lock_guard lock(mutex_);
    const PipeSignalHeld pipe_signal;
    for (int attempt = 0;; ++attempt) {
      if (!connection_ || !connection_->alive()) connection_ = std::make_unique<Connection>(name_);
      trace_step("x_open");
      try {
        work(*connection_);
        return;
      } catch (const std::exception&) {
        if (!connection_->lost() || attempt > 0) throw;
      }
    }
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

// Releases mirror the presses, so the modifier is down for the whole of the key's press and
// release.
std::vector<KeyStep> chord(KeySym modifier, KeySym key) {
  return {{modifier, true}, {key, true}, {key, false}, {modifier, false}};
}

std::vector<KeyStep> chord(KeySym first, KeySym second, KeySym key) {
  return {{first, true}, {second, true}, {key, true}, {key, false}, {second, false}, {first, false}};
}

class XTestKeySender : public KeySender {
 public:
  XTestKeySender(std::string display_name, std::vector<std::string> extra_terminals)
      : extra_terminals_(std::move(extra_terminals)), connection_(std::move(display_name)) {}

  void send_ctrl_v() override {
    try {
      connection_.use([&](Connection& connection) {
        bool terminal = false;
        if (auto focused = focused_window_class(connection.display())) {
          terminal = is_terminal_window(focused->instance, focused->window_class, extra_terminals_);
          logger(LOG_REC)->debug("paste into {}.{}{}", focused->instance, focused->window_class,
                                 terminal ? " (terminal: ctrl+shift+v)" : "");
        }
        trace_step("x_focus");
        connection.send(terminal ? chord(XK_Control_L, XK_Shift_L, XK_v) : chord(XK_Control_L, XK_v));
      });
    } catch (const std::exception& e) {
      logger(LOG_REC)->error("ctrl+v send failed: {}", e.what());
    }
  }

  void send_submit(std::string_view auto_submit_key) override {
    try {
      const bool with_ctrl = submit_with_modifier(auto_submit_key);
      connection_.use([&](Connection& connection) {
        connection.send(with_ctrl ? chord(XK_Control_L, XK_Return)
                                  : std::vector<KeyStep>{{XK_Return, true}, {XK_Return, false}});
      });
    } catch (const std::exception& e) {
      logger(LOG_REC)->error("auto-submit send failed: {}", e.what());
    }
  }

  void tap_ctrl() override {
    try {
      connection_.use([](Connection& connection) { connection.send({{XK_Control_L, true}, {XK_Control_L, false}}); });
    } catch (...) {
      // Only keeps a menu from opening; nothing worth reporting.
    }
  }

 private:
  std::vector<std::string> extra_terminals_;
  SharedConnection connection_;
};

// XTest as one back-end of a Wayland chain: it reaches the XWayland windows only.
class XTestKeyBackend : public KeyBackend {
 public:
  explicit XTestKeyBackend(std::string display_name) : display_name_(std::move(display_name)) {}
  std::string name() const override { return "xtest"; }
  bool reaches(const std::optional<FocusedApp>& focused) override { return focused && focused->xwayland; }
  bool send(KeyChord chord) override {
    try {
      Connection connection(display_name_);
      switch (chord) {
        case KeyChord::ctrl_v: connection.send(chord_of(XK_Control_L, XK_v)); break;
        case KeyChord::ctrl_shift_v: connection.send(chord_of(XK_Control_L, XK_Shift_L, XK_v)); break;
        case KeyChord::enter: connection.send({{XK_Return, true}, {XK_Return, false}}); break;
        case KeyChord::ctrl_enter: connection.send(chord_of(XK_Control_L, XK_Return)); break;
        case KeyChord::ctrl: connection.send({{XK_Control_L, true}, {XK_Control_L, false}}); break;
      }
      // Reached when no step threw; it does not tell whether the focused window acted on the keys.
      return true;
    } catch (const std::exception& e) {
      logger(LOG_REC)->warn("xtest: {}", e.what());
      return false;
    }
  }

 private:
  // Inside send() the parameter chord hides the free functions of that name, so they are reached
  // through these wrappers.
  static std::vector<KeyStep> chord_of(KeySym a, KeySym b) { return chord(a, b); }
  static std::vector<KeyStep> chord_of(KeySym a, KeySym b, KeySym c) { return chord(a, b, c); }
  std::string display_name_;
};

}  // namespace

// Nothing is connected here; an unreachable display shows up only when send() returns false.
std::unique_ptr<KeyBackend> make_xtest_key_backend(std::string display_name) {
  return std::make_unique<XTestKeyBackend>(std::move(display_name));
}

std::optional<FocusedApp> x11_focused_app(const std::string& display_name) {
  try {
    Connection connection(display_name);
    auto focused = focused_window_class(connection.display());
    if (!focused) return std::nullopt;
    // The class goes first here, the reverse of the order in WindowClass.
    return FocusedApp{focused->window_class, focused->instance, true};
  } catch (const std::exception&) {
    // An unreachable display looks the same to the caller as a focus without a class.
    return std::nullopt;
  }
}

std::unique_ptr<KeySender> make_xtest_key_sender(std::string display_name, std::vector<std::string> extra_terminals) {
  return std::make_unique<XTestKeySender>(std::move(display_name), std::move(extra_terminals));
}

// The empty name makes Connection pass a null pointer to XOpenDisplay, which then uses DISPLAY.
std::unique_ptr<KeySender> make_system_key_sender(std::vector<std::string> extra_terminals) {
  return make_xtest_key_sender({}, std::move(extra_terminals));
}

}  // namespace dorlix
