#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dorlix {

// One key as the system's global listener reports it, before it gets a Dorlix key name.
struct ListenerKey {
  std::string key;        // a listener-table key ("alt_r", "f8", "page_up"); empty for any other key
  std::string character;  // UTF-8 text the key types in the current layout, unshifted; may be empty
  int virtual_key = 0;    // Windows virtual-key code where the system has one, else 0
  std::optional<int> scan_code;  // hardware code, only for log lines
};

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
};

// The listener of the system the program was built for. `on_lost` is called on the listener's
// thread when the system ends it (the display went away); a new listener must then be started.
std::unique_ptr<PlatformKeyListener> make_platform_key_listener(
    PlatformKeyListener::Callback on_key, std::function<void(const std::string& reason)> on_lost = {});

}  // namespace dorlix
