#include "keyboard/keyboard_controller.h"

#include "core/console.h"
#include "core/errors.h"
#include "core/log.h"
#include "keyboard/kbd_log.h"
#include "core/threads.h"
#include "keyboard/key_names.h"

#include <string>
#include <vector>

namespace dorlix {
namespace {

const char* py_bool(bool value) { return value ? "True" : "False"; }
const char* yes_no(bool value) { return value ? "так" : "ні"; }

// The size test tells whether anything follows the opening bracket yet, which decides on the
// comma: {"alt", "shift"} gives "['alt', 'shift']" and an empty set "[]".
std::string py_list(const std::set<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? ", '" : "'") + item + "'";
  return out + "]";
}

}  // namespace

// cfg, host and flags are kept by reference, here and in machine_, so they must outlive the
// controller.
KeyboardController::KeyboardController(Config& cfg, KeyboardHost& host, RecordingFlags& flags,
                                       HotkeyListener::PlatformFactory factory)
    : cfg_(cfg), host_(host), flags_(flags), factory_(std::move(factory)), machine_(cfg, host, flags) {}

// The order matters. The watchdog is told to stop and joined before the mutex is taken, since a
// pass in progress may need that mutex and joining under it would deadlock. The listener goes
// while machine_ still exists, because its callback calls into machine_.
KeyboardController::~KeyboardController() {
  _stop_threads.set();
  if (watchdog_.joinable()) watchdog_.join();
  machine_.stop_coordinator();
  std::lock_guard lock(listener_mutex_);
  _listener.reset();
}

void KeyboardController::install_hotkey(const std::filesystem::path& log_path,
                                        const std::filesystem::path& config_path) {
  static const std::pair<const char*, const char*> SETTINGS[] = {
      {"dictate", "hotkey"}, {"toggle", "toggle_hotkey"}, {"cancel", "cancel_hotkey"}, {"meeting", "meeting_hotkey"}};
  std::vector<HotkeyMachine::Binding> bindings;
  const std::string dictate_setting = cfg_.get_string("hotkey");
  for (const auto& [name, key] : SETTINGS) {
    const std::string setting = cfg_.get_string(key);
    if (setting.empty()) continue;
    auto keys = _parse_hotkey(setting);
    for (const auto& unknown : keys) {
      if (!is_key_name(unknown))
        kbd()->warn("{} '{}': невідома клавіша '{}' — ця комбінація не спрацює", key, setting, unknown);
    }
    if (!keys.empty()) bindings.emplace_back(name, std::move(keys));
  }
  if (bindings.empty() || bindings.front().first != "dictate") {
    throw UserError("Невалідний hotkey: '" + dictate_setting + "'");
  }
  const std::set<std::string> dictate_keys = bindings.front().second;
  std::erase_if(bindings, [&](const HotkeyMachine::Binding& binding) {
    if (binding.first == "dictate" || binding.second != dictate_keys) return false;
    kbd()->warn("{} збігається з hotkey — вимикаю його", binding.first);
    return true;
  });
  machine_.set_bindings(bindings);

  machine_.start_coordinator();
  {
    std::lock_guard lock(listener_mutex_);
    _listener = std::make_unique<HotkeyListener>(
        [this](const std::string& name, KeyAction action, std::optional<int> scan_code, double at) {
          machine_._on_keyboard_event(name, action, scan_code, at);
        },
        factory_);
    HotkeyBindings named;
    for (const auto& [name, keys] : bindings) named.push_back({name, keys});
    _listener->set_bindings(std::move(named));
    try {
      _listener->start();
    } catch (const std::exception& e) {
      kbd()->warn("keyboard hook failed to start: {} — the watchdog will retry", e.what());
    }
  }

  std::string installed = "{";
  for (const auto& [name, keys] : bindings)
    installed += (installed.size() > 1 ? ", '" : "'") + name + "': " + py_list(keys);
  kbd()->info("bindings installed: {}}}", installed);
  const std::string language = cfg_.get_string("language");
  const bool cleanup = cfg_.get_bool("cleanup", false);
  const bool auto_paste = cfg_.get_bool("auto_paste", true);
  const bool auto_submit = cfg_.get_bool("auto_submit", false);
  kbd()->info("config: lang='{}' cleanup={} auto_paste={} auto_submit={} always_on_mic={} overlay={}",
              language.empty() ? "auto" : language, py_bool(cleanup), py_bool(auto_paste), py_bool(auto_submit),
              py_bool(cfg_.get_bool("always_on_microphone", true)), py_bool(cfg_.get_bool("show_overlay", true)));

  auto label = [&](const char* name) {
    const auto& all = machine_.bindings();
    const auto it = all.find(name);
    return binding_label(it == all.end() ? nullptr : &it->second);
  };
  const std::string rule(56, '=');
  console_line(rule);
  console_line("  Dorlix — голосове диктування");
  console_line("  [" + label("dictate") + "]  затисни і говори (як завжди)");
  console_line("  [" + label("toggle") + "]  тап — старт, тап — стоп (без утримання)");
  console_line("  [" + label("cancel") + "]  скасувати поточний запис");
  if (machine_.bindings().count("meeting")) console_line("  [" + label("meeting") + "]  зустріч: старт/стоп");
  console_line("  Мова: " + (language.empty() ? std::string("авто") : language) + " | Cleanup: " + yes_no(cleanup) +
               " | Auto-paste: " + yes_no(auto_paste) + " | Auto-submit: " + yes_no(auto_submit));
  console_line("  Лог: " + log_path.string());
  console_line("  Налаштування: " + config_path.string());
  console_line("  Вихід: іконка в треї -> Вийти, або закрий процес.");
  console_line(rule);
}

// Restarts the same listener object, which keeps the bindings given at install. Held keys are
// forgotten between stop and start, because a key let go while nothing listens sends no release
// and would otherwise count as held. If start throws, the listener object remains for a later
// attempt.
void KeyboardController::_reinstall_hook() {
  try {
    std::lock_guard lock(listener_mutex_);
    if (!_listener) return;  // nothing installed yet
    _listener->stop();
    machine_.forget_held_keys();
    _listener->start();
    kbd()->debug("keyboard hook reinstalled");
  } catch (const std::exception& e) {
    kbd()->error("hook reinstall failed\n{}", e.what());
  }
}

// False until install_hotkey has created a listener. It takes listener_mutex_, which is not
// recursive, so it must not be called with that lock held; the same goes for _reinstall_hook.
bool KeyboardController::needs_reinstall() const {
  std::lock_guard lock(listener_mutex_);
  return _listener && (!_listener->running() || _listener->refresh_periodically());
}

std::string KeyboardController::listener_backend() const {
  std::lock_guard lock(listener_mutex_);
  return _listener ? _listener->backend_name() : std::string();
}

// Does nothing before a listener exists, and waits if a reinstall is under way.
void KeyboardController::set_recording(bool recording) {
  std::lock_guard lock(listener_mutex_);
  if (_listener) _listener->set_recording(recording);
}

bool KeyboardController::listener_running() const {
  std::lock_guard lock(listener_mutex_);
  return _listener && _listener->running();
}

void KeyboardController::start_watchdog() {
  // A thread already started makes a second call a no-op. The check takes no lock, so calls must
  // not overlap.
  if (watchdog_.joinable()) return;
  watchdog_ = start_thread("watchdog", [this] {
    for (int pass = 1;; ++pass) {
      // The wait comes before the work, so pass 1 runs a full period after the start. Setting
      // _stop_threads ends the loop here.
      if (_stop_threads.wait_for(WATCHDOG_PERIOD_S)) return;
      watchdog_pass(pass);
    }
  });
  kbd()->info("watchdog + heartbeat thread started");
}

// With a 10-second period, every 3rd pass may restart the listener (about every 30 s) and every
// 6th writes a heartbeat (about every 60 s); pass 6 does both. The check for a stuck recording
// runs on every pass.
void KeyboardController::watchdog_pass(int pass) {
  const bool busy = host_.recorder_busy();
  const auto binding = machine_.active_binding();
  const bool lock_mode = flags_._lock_mode.load();
  if (pass % HEARTBEAT_EVERY == 0) {
    const double started_at = flags_._record_started_at.load();
    kbd()->debug("heartbeat mic_busy={} held={} binding={} mtg={} lock={} rec_started={}", py_bool(busy),
                 py_list(machine_.held_keys()), binding.value_or("None"), py_bool(host_.meeting_active()),
                 py_bool(lock_mode), started_at != 0.0 ? std::to_string(started_at) : std::string("None"));
  }
  // Never replace the hook under a held binding or a running recording.
  if (pass % REINSTALL_EVERY == 0 && !binding && !lock_mode && !busy && needs_reinstall()) _reinstall_hook();

  const double started_at = flags_._record_started_at.load();
  // The recorder is asked again instead of reusing busy, as a reinstall may have taken time since.
  // A start time of 0 means there is nothing to measure from.
  if (!host_.recorder_busy() || started_at == 0.0) return;
  // With max_seconds at 300 the limit is 330 s: a recording at exactly 330 s is left alone, one at
  // 331 s is reset.
  const double limit_s = cfg_.get_number("max_seconds", 300) + STUCK_MARGIN_S;
  const double elapsed_s = host_.now() - started_at;
  if (elapsed_s <= limit_s) return;
  kbd()->error("WATCHDOG: запис застряг на {:.0f}с (limit {:.0f}с) — скидаю стан", elapsed_s, limit_s);
  // Set before the forced stop, so the release is signalled even if that call throws.
  flags_.set_release();
  try {
    host_.force_recorder_stop();
  } catch (const std::exception& e) {
    kbd()->error("watchdog recorder cleanup failed\n{}", e.what());
  }
  // Cleared even when the forced stop failed; the next pass then returns early instead of
  // reporting the same recording again.
  flags_._record_started_at.store(0.0);
}

}  // namespace dorlix
