#pragma once

#include "platform/key_listener.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dorlix {

// The global key listener, made so that it can be torn down and created anew at any time: each
// start runs a fresh platform listener, each stop ends it.
class HotkeyListener {
 public:
  // `at`: when the key moved (wall-clock seconds) where the back-end reports it; 0 = now.
  using OnEvent =
      std::function<void(const std::string& name, KeyAction action, std::optional<int> scan_code, double at)>;
  using PlatformFactory = std::function<std::unique_ptr<PlatformKeyListener>(
      PlatformKeyListener::Callback on_key, std::function<void(const std::string&)> on_lost)>;

  explicit HotkeyListener(OnEvent on_event, PlatformFactory factory = &make_platform_key_listener);
  ~HotkeyListener();
  HotkeyListener(const HotkeyListener&) = delete;
  HotkeyListener& operator=(const HotkeyListener&) = delete;

  // Throws std::runtime_error when the system refuses a listener (for example no X display).
  void start();
  // Never throws.
  void stop();
  // False when never started, stopped, or ended by the system.
  bool running() const;
  // Handed to every platform listener before it starts.
  void set_bindings(HotkeyBindings bindings) { bindings_ = std::move(bindings); }
  // Forwarded to the running platform listener, and to the next one.
  void set_recording(bool recording);
  bool refresh_periodically() const { return !platform_ || platform_->refresh_periodically(); }
  // The running back-end's name; empty when none runs.
  std::string backend_name() const;

 private:
  void on_key(const ListenerKey& key, KeyAction action);

  OnEvent on_event_;
  PlatformFactory factory_;
  HotkeyBindings bindings_;
  bool recording_ = false;
  std::unique_ptr<PlatformKeyListener> platform_;
};

}  // namespace dorlix
