#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dorlix {

// One key as the system's global listener reports it, before it gets a Dorlix key name.
struct ListenerKey {
  std::string key;               // a listener-table key ("alt_r", "f8", "page_up"); empty for any other key
  std::string character;         // UTF-8 text the key types in the current layout, unshifted; may be empty
  int virtual_key = 0;           // Windows virtual-key code where the system has one, else 0
  std::optional<int> scan_code;  // hardware code, only for log lines
  // A Dorlix key name ("f8", "right ctrl") from back-ends that bind keys by name (a shortcut
  // portal, compositor binds); it wins over the fields above.
  std::string name = {};
  // When the key moved, in wall-clock seconds, from back-ends whose reports travel a while (a
  // process per key); 0 = now. Hold and double-tap times are measured from it.
  double at_s = 0;
};

// One binding of the hotkeys by its name ("dictate", "toggle", "cancel", "meeting") and the key
// names that must be held together.
struct HotkeyBinding {
  std::string name;
  std::set<std::string> keys;
};
using HotkeyBindings = std::vector<HotkeyBinding>;

enum class KeyAction { down = 1, up = 2 };

// The whole system's key-downs and key-ups on a thread of its own. One instance per start: a
// listener that was stopped is not started again, a new one is made instead.
class PlatformKeyListener {
 public:
  using Callback = std::function<void(const ListenerKey&, KeyAction)>;
  virtual ~PlatformKeyListener() = default;
  // Throws std::runtime_error when the system refuses the listener (no display, no extension).
  virtual void start() = 0;
  // Ends the thread and frees the connection; never throws, safe to call twice.
  virtual void stop() = 0;
  // False once the listener's thread has ended on its own (the display went away).
  virtual bool running() const = 0;
  // Back-ends that bind keys by name (portals, compositor binds) learn the bindings before
  // `start`; a listener that sees every key ignores them.
  virtual void set_bindings(const HotkeyBindings& /*bindings*/) {}
  // A dictation started or ended recording. Back-ends that bind the cancel key only while
  // something records (so Esc is never taken from other programs) follow it. Must not block.
  virtual void set_recording(bool /*recording*/) {}
  // Short back-end name for the log and the settings window ("x11-xinput2", "sway-ipc", ...).
  virtual std::string backend_name() const { return "x11-xinput2"; }
  // Whether the watchdog should replace a running listener every 30 s. A system hook can die
  // silently; a portal session or compositor binds cannot, and re-making them has a cost (a
  // portal may even ask the user again), so those are replaced only once they stop running.
  virtual bool refresh_periodically() const { return true; }
};

// The listener of the system the program was built for. `on_lost` is called on the listener's
// thread when the system ends it (the display went away); a new listener must then be started.
std::unique_ptr<PlatformKeyListener> make_platform_key_listener(
    PlatformKeyListener::Callback on_key, std::function<void(const std::string& reason)> on_lost = {});

}  // namespace dorlix
