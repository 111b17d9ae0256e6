#pragma once

#include "core/config.h"
#include "core/event.h"
#include "keyboard/keyboard_host.h"
#include "keyboard/recording_flags.h"
#include "platform/key_listener.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dorlix {

struct KeyEvent {
  enum class Kind { press = 1, release = 2 };
  Kind kind;
  std::string binding;
  double at = 0;  // when the key moved, wall-clock seconds; 0 = when the coordinator takes it
};

// Turns key-downs and key-ups into dictations: a filter on the listener's thread, a coordinator
// thread that absorbs key bounce and auto-repeat, and the press and release handlers.
class HotkeyMachine {
 public:
  static constexpr double DEBOUNCE_S = 0.03;
  static constexpr double RELEASE_GRACE_S = 0.05;
  static constexpr double DEFER_WAIT_S = 1.5;
  static constexpr double DEFER_POLL_S = 0.02;
  // At most this many distinct keys over all bindings (held keys are one atomic bit set).
  static constexpr std::size_t MAX_TARGET_KEYS = 64;

  using Binding = std::pair<std::string, std::set<std::string>>;

  HotkeyMachine(Config& cfg, KeyboardHost& host, RecordingFlags& flags);
  ~HotkeyMachine();
  HotkeyMachine(const HotkeyMachine&) = delete;
  HotkeyMachine& operator=(const HotkeyMachine&) = delete;

  // In the order dictate, toggle, cancel, meeting; unset ones left out. Before any key event.
  void set_bindings(const std::vector<Binding>& bindings);
  const std::map<std::string, std::set<std::string>>& bindings() const { return _bindings; }
  const std::set<std::string>& all_target_keys() const { return _all_target_keys; }

  // The filter, on the listener's thread; never waits on slow work.
  // `at`: when the key moved, for back-ends whose reports arrive late and unevenly; 0 = now.
  void _on_keyboard_event(const std::string& name, KeyAction action, std::optional<int> scan_code, double at = 0);
  void _binding_press(const std::string& binding, double at = 0);
  void _binding_release(const std::string& binding, double at = 0);
  std::set<std::string> held_keys() const;
  std::optional<std::string> active_binding() const;
  // A key held now is treated as released without a release event.
  void forget_held_keys();

  // The coordinator thread; stop_coordinator ends and joins it.
  void start_coordinator();
  void stop_coordinator();
  // Single steps of the coordinator, on the coordinator's thread (or a test's).
  std::optional<KeyEvent> take_event();
  void coordinator_handle(const KeyEvent& event);
  std::optional<double> pending_release_deadline() const;
  void deliver_pending_release();

  // `at`: the moment the press or release counts from; 0 = now.
  void _do_press(const std::string& binding, double at = 0);
  void _do_release(const std::string& binding, double at = 0);
  void _on_press(double at = 0);
  void _on_release(double at = 0);
  void _toggle_press();
  void _cancel_recording();     // on the listener's thread
  void _deferred_lock_start();  // on thread "defer-lock"

  double last_short_tap_at() const { return _last_short_tap_at.load(); }

 private:
  struct PressOrder {
    std::string name;
    std::uint64_t mask;
  };
  struct PendingRelease {
    std::string binding;
    double deadline;
    bool timed;  // the release carried its own time: it is handled as of its deadline
  };

  std::uint64_t mask_of(const std::set<std::string>& keys) const;
  void start_recording(const std::string& thread_name, double at);
  void coordinator_loop();

  Config& cfg_;
  KeyboardHost& host_;
  RecordingFlags& flags_;

  std::map<std::string, std::set<std::string>> _bindings;
  std::set<std::string> _all_target_keys;
  std::vector<std::string> key_by_bit_;
  std::vector<PressOrder> press_order_;  // most keys first, cancel left out
  std::optional<std::uint64_t> cancel_mask_;

  std::atomic<std::uint64_t> _held_keys{0};  // one bit per entry of key_by_bit_
  std::atomic<int> _active_binding{-1};      // index into press_order_

  const int _double_tap_window_ms;
  const int _short_tap_max_ms;
  std::atomic<double> _last_short_tap_at{0.0};  // 0 = not armed

  // `_events`: only pushing and popping happen under this lock.
  std::mutex events_mutex_;
  std::condition_variable events_cv_;
  std::deque<KeyEvent> _events;
  bool coordinator_stopping_ = false;
  std::thread coordinator_;

  // Coordinator-private.
  std::optional<PendingRelease> pending_release_;
  double last_press_at_ = 0.0;
};

}  // namespace dorlix
