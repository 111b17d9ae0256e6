#pragma once

#include "core/config.h"
#include "core/event.h"
#include "keyboard/hotkey_listener.h"
#include "keyboard/hotkey_machine.h"
#include "keyboard/keyboard_host.h"
#include "keyboard/recording_flags.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace dorlix {

// The hotkeys of the program: bindings, the global listener that can be reinstalled, and the
// watchdog that keeps the listener fresh and frees a recording that hung.
class KeyboardController {
 public:
  static constexpr double WATCHDOG_PERIOD_S = 10.0;
  static constexpr int HEARTBEAT_EVERY = 6;
  static constexpr int REINSTALL_EVERY = 3;
  static constexpr double STUCK_MARGIN_S = 30.0;  // over `max_seconds`

  KeyboardController(Config& cfg, KeyboardHost& host, RecordingFlags& flags,
                     HotkeyListener::PlatformFactory factory = &make_platform_key_listener);
  // Ends the coordinator, the watchdog and the listener (the program itself never does).
  ~KeyboardController();
  KeyboardController(const KeyboardController&) = delete;
  KeyboardController& operator=(const KeyboardController&) = delete;

  // Start-up, before install_hotkey: the back-ends this desktop offers.
  void set_factory(HotkeyListener::PlatformFactory factory) { factory_ = std::move(factory); }
  // Reads the four hotkey settings, starts the coordinator and the listener, logs and prints the
  // banner. Throws UserError "Невалідний hotkey: '…'" when there is no dictate key. A listener
  // the system refuses (no display) is logged; the watchdog keeps trying.
  void install_hotkey(const std::filesystem::path& log_path, const std::filesystem::path& config_path);
  // A fresh listener; keys held now are forgotten. Never throws. Watchdog, tray, settings.
  void _reinstall_hook();
  // Starts thread "watchdog".
  void start_watchdog();
  // One watchdog pass, counted from 1.
  void watchdog_pass(int pass);

  HotkeyMachine& machine() { return machine_; }
  bool listener_running() const;
  // The hotkey back-end that runs now ("x11-xinput2", "sway-ipc", ...); empty when none does.
  std::string listener_backend() const;
  // Whether the watchdog's periodic pass should replace the listener now.
  bool needs_reinstall() const;
  // A recording started or ended; back-ends that bind Esc only while recording follow it.
  // Any thread but the listener's own.
  void set_recording(bool recording);

  Event _stop_threads;

 private:
  Config& cfg_;
  KeyboardHost& host_;
  RecordingFlags& flags_;
  HotkeyListener::PlatformFactory factory_;
  HotkeyMachine machine_;

  mutable std::mutex listener_mutex_;  // never taken by the listener's own thread
  std::unique_ptr<HotkeyListener> _listener;
  std::thread watchdog_;
};

}  // namespace dorlix
