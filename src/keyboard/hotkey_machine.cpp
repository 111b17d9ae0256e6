#include "keyboard/hotkey_machine.h"

#include "core/log.h"
#include "keyboard/kbd_log.h"
#include "core/threads.h"

#include <algorithm>
#include <stdexcept>

namespace dorlix {
namespace {

// The set is sorted, so the text follows the alphabet and not the order in which the keys were
// pressed.
std::string joined(const std::set<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "" : "+") + key;
  return out;
}

std::string scan_text(std::optional<int> scan_code) { return scan_code ? std::to_string(*scan_code) : "None"; }

const char* kind_text(KeyEvent::Kind kind) { return kind == KeyEvent::Kind::press ? "press" : "release"; }

}  // namespace

// Both tap limits are read once here, so a later config change does not reach them, while
// double_tap_lock is read again at a press.
HotkeyMachine::HotkeyMachine(Config& cfg, KeyboardHost& host, RecordingFlags& flags)
    : cfg_(cfg),
      host_(host),
      flags_(flags),
      _double_tap_window_ms(static_cast<int>(cfg.get_int("double_tap_window_ms", 400))),
      _short_tap_max_ms(static_cast<int>(cfg.get_int("short_tap_max_ms", 300))) {}

// The thread uses the members, so it has to end before they are destroyed.
HotkeyMachine::~HotkeyMachine() { stop_coordinator(); }

void HotkeyMachine::set_bindings(const std::vector<Binding>& bindings) {
  _bindings.clear();
  _all_target_keys.clear();
  for (const auto& [name, keys] : bindings) {
    _bindings[name] = keys;
    _all_target_keys.insert(keys.begin(), keys.end());
  }
  if (_all_target_keys.size() > MAX_TARGET_KEYS) throw std::invalid_argument("too many hotkey keys");
  // The set hands out its keys sorted, and the binary searches for a key's bit depend on that
  // order. With "right alt" and "shift" bound, they get bits 0 and 1, so dictate on "right alt"
  // has mask 1 and toggle on both has mask 3.
  key_by_bit_.assign(_all_target_keys.begin(), _all_target_keys.end());
  press_order_.clear();
  cancel_mask_.reset();
  for (const auto& [name, keys] : bindings) {
    // Cancel stays out of press_order_, because it must also work while another binding is active.
    if (name == "cancel") {
      cancel_mask_ = mask_of(keys);
    } else {
      press_order_.push_back({name, mask_of(keys)});
    }
  }
  // Larger combinations first, so that toggle "right alt+shift" wins over dictate "right alt".
  std::stable_sort(press_order_.begin(), press_order_.end(), [](const PressOrder& a, const PressOrder& b) {
    return __builtin_popcountll(a.mask) > __builtin_popcountll(b.mask);
  });
  // The active binding is an index into press_order_, which has just been rebuilt, and the held
  // bits may now stand for other keys.
  forget_held_keys();
}

// The keys must already be in key_by_bit_, as a missing one is not detected here.
std::uint64_t HotkeyMachine::mask_of(const std::set<std::string>& keys) const {
  std::uint64_t mask = 0;
  for (const auto& key : keys) {
    const auto it = std::lower_bound(key_by_bit_.begin(), key_by_bit_.end(), key);
    mask |= std::uint64_t{1} << (it - key_by_bit_.begin());
  }
  return mask;
}

void HotkeyMachine::_on_keyboard_event(const std::string& name, KeyAction action, std::optional<int> scan_code,
                                       double at) {
  try {
    const auto it = std::lower_bound(key_by_bit_.begin(), key_by_bit_.end(), name);
    // lower_bound gives the next larger name when there is no match, so the name is compared too.
    // Keys in no binding end here.
    if (it == key_by_bit_.end() || *it != name) return;
    const std::uint64_t bit = std::uint64_t{1} << (it - key_by_bit_.begin());

    if (action == KeyAction::down) {
      const std::uint64_t before = _held_keys.fetch_or(bit);
      if (before & bit) return;  // the system's key repeat
      kbd()->debug("event down '{}' sc={}", name, scan_text(scan_code));
      const std::uint64_t held = before | bit;
      // Tested before the active binding, so cancel works while dictate is held. Extra held keys
      // do not prevent the match.
      if (cancel_mask_ && (held & *cancel_mask_) == *cancel_mask_) {
        kbd()->info("PRESS [cancel]");
        _cancel_recording();
        return;
      }
      // Only one binding is active at a time. If "right alt" has started dictate, adding "shift"
      // does not start toggle as well.
      if (_active_binding.load() >= 0) return;
      for (std::size_t i = 0; i < press_order_.size(); ++i) {
        const PressOrder& binding = press_order_[i];
        if ((held & binding.mask) != binding.mask) continue;
        _active_binding.store(static_cast<int>(i));
        kbd()->info("PRESS [{}] ({})", binding.name, joined(_bindings.at(binding.name)));
        _binding_press(binding.name, at);
        return;
      }
      return;
    }

    const std::uint64_t before = _held_keys.fetch_and(~bit);
    // An up whose down was not recorded, for instance after forget_held_keys, has nothing to end.
    if (!(before & bit)) return;
    kbd()->debug("event up '{}' sc={}", name, scan_text(scan_code));
    const std::uint64_t held = before & ~bit;
    const int active = _active_binding.load();
    // Losing any one key of the combination ends it, while other keys may go up freely. An up does
    // not look for a new match: letting go of "shift" after "right alt+shift" leaves "right alt"
    // held without starting dictate.
    if (active >= 0 && (held & press_order_[active].mask) != press_order_[active].mask) {
      _active_binding.store(-1);
      kbd()->info("RELEASE [{}]", press_order_[active].name);
      _binding_release(press_order_[active].name, at);
    }
  } catch (const std::exception& e) {
    kbd()->error("keyboard event error\n{}", e.what());
    // Clearing the state keeps a half-handled key from blocking later presses.
    forget_held_keys();
  }
}

void HotkeyMachine::_binding_press(const std::string& binding, double at) {
  if (binding == "cancel") {
    _cancel_recording();
    return;
  }
  {
    std::lock_guard lock(events_mutex_);
    // The caller only queues the event and returns, so the keyboard hook does not wait for the
    // work behind it.
    _events.push_back({KeyEvent::Kind::press, binding, at});
  }
  events_cv_.notify_one();
}

void HotkeyMachine::_binding_release(const std::string& binding, double at) {
  if (binding == "dictate") flags_._release_seen.store(RecordingFlags::trace_now());
  {
    std::lock_guard lock(events_mutex_);
    _events.push_back({KeyEvent::Kind::release, binding, at});
  }
  events_cv_.notify_one();
}

std::set<std::string> HotkeyMachine::held_keys() const {
  const std::uint64_t held = _held_keys.load();
  std::set<std::string> keys;
  for (std::size_t i = 0; i < key_by_bit_.size(); ++i) {
    if (held & (std::uint64_t{1} << i)) keys.insert(key_by_bit_[i]);
  }
  return keys;
}

std::optional<std::string> HotkeyMachine::active_binding() const {
  const int active = _active_binding.load();
  if (active < 0) return std::nullopt;
  return press_order_[active].name;
}

void HotkeyMachine::forget_held_keys() {
  _held_keys.store(0);
  _active_binding.store(-1);
}

void HotkeyMachine::start_coordinator() {
  // A second call while the thread exists does nothing.
  if (coordinator_.joinable()) return;
  {
    std::lock_guard lock(events_mutex_);
    // Reset under the lock before the thread starts, or a restart after stop_coordinator would end
    // at once.
    coordinator_stopping_ = false;
  }
  coordinator_ = start_thread("coordinator", [this] { coordinator_loop(); });
  kbd()->info("coordinator thread started");
}

void HotkeyMachine::stop_coordinator() {
  {
    std::lock_guard lock(events_mutex_);
    // Set under the mutex, so the coordinator cannot miss it between testing its condition and
    // going to sleep.
    coordinator_stopping_ = true;
  }
  events_cv_.notify_all();
  if (coordinator_.joinable()) coordinator_.join();
}

void HotkeyMachine::coordinator_loop() {
  while (true) {
    std::optional<KeyEvent> event;
    {
      std::unique_lock lock(events_mutex_);
      auto ready = [this] { return coordinator_stopping_ || !_events.empty(); };
      // With a release pending the wait ends at its deadline at the latest. If that has already
      // passed, the queue is looked at without waiting.
      if (pending_release_) {
        const double wait_s = pending_release_->deadline - host_.now();
        if (wait_s > 0) events_cv_.wait_for(lock, std::chrono::duration<double>(wait_s), ready);
      } else {
        events_cv_.wait(lock, ready);
      }
      // Stopping comes before the queue, so events still in it are not handled in this run.
      if (coordinator_stopping_) return;
      // A queued event goes before a due release, because it may be the press that calls the
      // release off.
      if (!_events.empty()) {
        event = std::move(_events.front());
        _events.pop_front();
      }
    }
    // The mutex is free by now, so new keys can be queued while this event is handled. An
    // exception is logged and the thread goes on.
    try {
      if (event) {
        coordinator_handle(*event);
      } else if (pending_release_ && host_.now() >= pending_release_->deadline - 0.001) {
        deliver_pending_release();
      }
    } catch (const std::exception& e) {
      kbd()->error("coordinator: помилка обробки {}/{}\n{}", event ? kind_text(event->kind) : "release",
                   event ? event->binding : "dictate", e.what());
    }
  }
}

// Does not wait as coordinator_loop does: an empty queue gives nullopt at once.
std::optional<KeyEvent> HotkeyMachine::take_event() {
  std::lock_guard lock(events_mutex_);
  if (_events.empty()) return std::nullopt;
  KeyEvent event = std::move(_events.front());
  _events.pop_front();
  return event;
}

std::optional<double> HotkeyMachine::pending_release_deadline() const {
  if (!pending_release_) return std::nullopt;
  return pending_release_->deadline;
}

void HotkeyMachine::deliver_pending_release() {
  if (!pending_release_) return;
  const std::string binding = pending_release_->binding;
  // A release that came with a key time is dated at the end of its grace. Otherwise 0 makes
  // _on_release take the current time.
  const double at = pending_release_->timed ? pending_release_->deadline : 0;
  // Cleared before the call, so a release whose handling throws is not delivered twice. The name
  // was copied first because this destroys it.
  pending_release_.reset();
  _do_release(binding, at);
}

void HotkeyMachine::coordinator_handle(const KeyEvent& event) {
  const std::string& binding = event.binding;
  const double now = event.at > 0 ? event.at : host_.now();
  if (event.kind == KeyEvent::Kind::press) {
    // A press that carries its own time and came after the grace ended is a new press, however
    // late its report arrived: the release before it happened first.
    if (pending_release_ && event.at > 0 && now >= pending_release_->deadline) deliver_pending_release();
    // A press of the same binding within the grace undoes the release, so the recording goes on as
    // if the key had stayed down.
    if (pending_release_ && pending_release_->binding == binding) {
      pending_release_.reset();
      kbd()->debug("release скасовано (auto-repeat) [{}]", binding);
      return;
    }
    // Measured from the last accepted press of any binding. A rejected press does not move that
    // time, so a run of bounces cannot extend the block.
    if (now - last_press_at_ < DEBOUNCE_S) {
      kbd()->debug("debounce press [{}]", binding);
      return;
    }
    last_press_at_ = now;
    _do_press(binding, event.at);
    return;
  }
  if (binding == "dictate") {
    // Only dictate gets the grace, as it alone acts on release. A second release keeps the first
    // deadline.
    if (!pending_release_) pending_release_ = PendingRelease{binding, now + RELEASE_GRACE_S, event.at > 0};
    return;
  }
  _do_release(binding, event.at);
}

void HotkeyMachine::_do_press(const std::string& binding, double at) {
  if (binding == "toggle") {
    _toggle_press();
  } else if (binding == "meeting") {
    // Runs on its own thread so that the coordinator stays free for further keys.
    host_.run_in_thread("meeting-hotkey", [this] { host_.toggle_meeting(); });
  } else {
    _on_press(at);
  }
}

void HotkeyMachine::_do_release(const std::string& binding, double at) {
  if (binding == "dictate") _on_release(at);
}

void HotkeyMachine::start_recording(const std::string& thread_name, double at) {
  // The new release event and the start time must be in place before the thread runs, or a very
  // quick release could be lost or measured against the previous recording.
  flags_.new_release_event();
  flags_.recording_started(at > 0 ? at : host_.now());
  host_.run_in_thread(thread_name, [this] { host_.run_record_cycle(); });
}

void HotkeyMachine::_on_press(double at) {
  if (host_.meeting_active()) {
    kbd()->warn("press під час зустрічі — hotkey тимчасово вимкнено");
    host_.set_status("error", "⚠ Alt вимкнено, поки йде запис зустрічі — зупини зустріч і диктуй знову", 3000);
    host_.beep(300, 150);
    return;
  }
  // In lock mode the recording runs without a held key, so the next press ends it instead of
  // starting another.
  if (flags_._lock_mode.load()) {
    kbd()->info("lock-mode: STOP via press");
    flags_._lock_mode.store(false);
    flags_.set_release();
    return;
  }
  const double now = at > 0 ? at : host_.now();
  const double tap_at = _last_short_tap_at.load();
  // A tap time of 0 means there was none. With the default window, a tap that ended at 10.2 and a
  // press at 10.5 are 300 ms apart, under 400, so the recording locks.
  if (cfg_.get_bool("double_tap_lock", true) && tap_at != 0.0 && (now - tap_at) * 1000.0 < _double_tap_window_ms) {
    // The tap is used up, so a third press does not count as another double tap.
    _last_short_tap_at.store(0.0);
    // The first tap's recording may still be closing. Waiting for it happens on another thread, so
    // the coordinator is not held up.
    if (host_.recorder_busy()) {
      kbd()->info("double-tap: мікрофон ще закривається — defer start");
      host_.run_in_thread("defer-lock", [this] { _deferred_lock_start(); });
      return;
    }
    kbd()->info("lock-mode: START via double-tap");
    flags_._lock_mode.store(true);
    flags_._cancelled.store(false);
    start_recording("record-cycle-lock", at);
    return;
  }
  if (host_.recorder_busy()) {
    kbd()->warn("press, але мікрофон ще зайнятий попереднім записом");
    host_.set_status("error", "Мікрофон ще пише попередній запис...", 1500);
    return;
  }
  flags_._cancelled.store(false);
  start_recording("record-cycle", at);
}

void HotkeyMachine::_on_release(double at) {
  if (flags_._lock_mode.load()) return;
  const double now = at > 0 ? at : host_.now();
  const double started_at = flags_._record_started_at.load();
  if (started_at != 0.0 && (now - started_at) * 1000.0 < _short_tap_max_ms) _last_short_tap_at.store(now);
  flags_._release_taken.store(RecordingFlags::trace_now());
  flags_.set_release();
}

void HotkeyMachine::_toggle_press() {
  if (host_.meeting_active()) {
    host_.set_status("error", "⚠ Іде запис зустрічі", 2000);
    return;
  }
  // The flag is shared with the double tap, so toggle also stops a recording that was locked that
  // way.
  if (flags_._lock_mode.load()) {
    kbd()->info("toggle: STOP");
    flags_._lock_mode.store(false);
    flags_.set_release();
    return;
  }
  if (host_.recorder_busy()) {
    kbd()->info("toggle: мікрофон зайнятий push-to-talk записом");
    return;
  }
  kbd()->info("toggle: START");
  flags_._lock_mode.store(true);
  flags_._cancelled.store(false);
  start_recording("record-cycle-toggle", 0);
}

void HotkeyMachine::_cancel_recording() {
  // Without a recording or lock there is nothing to cancel, and the user gets no message.
  if (!host_.recorder_busy() && !flags_._lock_mode.load()) return;
  kbd()->info("CANCEL: скасовую поточний запис");
  // Set before the release, so the flag is already there when something waiting for the release
  // wakes up.
  flags_._cancelled.store(true);
  flags_._lock_mode.store(false);
  flags_.set_release();
  host_.set_status("error", "× Запис скасовано", 1500);
  host_.beep(400, 120);
}

void HotkeyMachine::_deferred_lock_start() {
  // If the microphone is not free by this deadline, the start is given up and the user is told, so
  // no recording begins long after the tap.
  const double deadline = host_.now() + DEFER_WAIT_S;
  while (host_.now() < deadline) {
    if (!host_.recorder_busy()) {
      kbd()->info("lock-mode: START via deferred double-tap");
      flags_._lock_mode.store(true);
      flags_.new_release_event();
      flags_.recording_started(host_.now());
      // Called directly, not through start_recording, because this method already runs on a thread
      // of its own.
      host_.run_record_cycle();
      return;
    }
    host_.sleep_for(DEFER_POLL_S);
  }
  kbd()->warn("double-tap: мікрофон не звільнився за {:.1f}с — hands-free не стартую", DEFER_WAIT_S);
  host_.set_status("error", "Мікрофон не встиг звільнитись для double-tap", 1500);
}

}  // namespace dorlix
