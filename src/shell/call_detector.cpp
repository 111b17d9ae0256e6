/*
 * Polls for programs that use the microphone and turns the result into two callbacks, one when a
 * known call program has been seen long enough and one when the call is over. start() runs tick()
 * in a loop on its own thread, and tick() compares each scan with the state left by the previous
 * one. The callbacks run on the thread that calls tick(). The run flag and its condition variable
 * sit in a shared CallDetectorRun, through which stop() ends the loop.
 */
#include "shell/call_detector.h"

#include "core/config.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/microphone_users.h"

#include <chrono>

namespace dorlix {

// Names must match exactly. Several executables may share a shown name, but streaks, offers and
// the ignore list go by executable.
const std::map<std::string, std::string> KNOWN = {
    {"zoom", "Zoom"},
    {"teams", "Teams"},
    {"teams-for-linux", "Teams"},
    {"chrome", "Chrome — схоже на Meet"},
    {"chromium", "Chrome — схоже на Meet"},
    {"msedge", "Edge — схоже на Meet"},
    {"firefox", "Firefox"},
    {"firefox-esr", "Firefox"},
    {"firefox-bin", "Firefox"},
    {"opera", "Opera"},
    {"brave", "Brave"},
    {"telegram", "Telegram"},
    {"telegram-desktop", "Telegram"},
    {"viber", "Viber"},
    {"discord", "Discord"},
    {"slack", "Slack"},
    {"skypeforlinux", "Skype"},
    {"signal-desktop", "Signal"},
};

const std::set<std::string> OWN = {"dorlix", "murvane"};

// The mutex guards running, and wake cuts the pause between ticks short.
struct CallDetectorRun {
  std::mutex mutex;
  std::condition_variable wake;
  bool running = false;
};

CallDetector::CallDetector(Config& cfg, OnStart on_start, OnEnd on_end, Scan scan, Clock clock)
    : cfg_(cfg),
      on_start_(std::move(on_start)),
      on_end_(std::move(on_end)),
      scan_(std::move(scan)),
      clock_(std::move(clock)),
      run_(std::make_shared<CallDetectorRun>()) {
  if (!clock_) {
    // Seconds as a double, the unit END_GRACE_S is compared in.
    clock_ = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  }
}

// stop() only asks the loop to end, so a tick in progress is waited for here. A callback running
// on the detector thread must not destroy the detector, since a thread cannot join itself.
CallDetector::~CallDetector() {
  stop();
  // The loop reads this object's state, so it must be over before the state goes.
  if (thread_.joinable()) thread_.join();
}

// Keeps the scan's order and repeats: a program with two streams appears twice, and tick() merges
// them.
std::vector<std::pair<std::string, std::string>> CallDetector::_scan() {
  std::vector<std::pair<std::string, std::string>> apps;
  for (const std::string& binary : scan_()) {
    if (OWN.count(binary)) continue;
    auto it = KNOWN.find(binary);
    if (it != KNOWN.end()) apps.emplace_back(binary, it->second);
  }
  return apps;
}

// Example with a tick every 3 s: chrome seen at 0 has streak 1, and at 3 it has streak 2 and is
// offered. If it was last seen at 60, the tick at 69 is still within the 10 s grace, and the one
// at 72 ends the call.
void CallDetector::tick() {
  std::set<std::string> ignored;
  const Json list = cfg_.get("call_detect_ignored");
  if (list.is_array())
    for (const auto& key : list)
      if (key.is_string()) ignored.insert(key.get<std::string>());

  const auto active = _scan();
  // A set, so that two streams of one program raise its streak by one per tick and not by two.
  std::set<std::string> keys;
  for (const auto& [key, name] : active) keys.insert(key);
  // Dropping absent programs makes the streak count consecutive ticks; a brief microphone test
  // starts again from 1 next time.
  std::erase_if(_active_streak, [&keys](const auto& entry) { return !keys.count(entry.first); });
  for (const auto& key : keys) ++_active_streak[key];

  const double now = clock_();
  if (!active.empty()) {
    _last_seen_active = now;
    // Set for a known program even if it is ignored or not yet confirmed: the ignore list holds
    // back the offer, not the tracking of the call.
    _call_live = true;
    for (const auto& [key, name] : active) {
      if (_offered.count(key) || ignored.count(key)) continue;
      if (_active_streak[key] >= CONFIRM_POLLS) {
        // Recorded before the callback, so if that throws, the next tick does not repeat the
        // offer. The key stays until the call ends, so a program that briefly lets go is not
        // offered twice.
        _offered.insert(key);
        on_start_(name, key);
      }
    }
  } else if (_call_live && now - _last_seen_active >= END_GRACE_S) {
    // The state is reset before the callback, so the end is reported once even if on_end_ throws.
    _call_live = false;
    _offered.clear();
    on_end_();
  }
}

void CallDetector::start(double poll_s) {
  {
    std::lock_guard lock(run_->mutex);
    // A second start while the loop runs does nothing.
    if (run_->running) return;
    run_->running = true;
  }
  auto run = run_;
  thread_ = start_thread("call-detector", [this, run, poll_s] {
    // The server connection belongs to this thread alone.
    std::unique_ptr<MicrophoneUsers> users;
    if (!scan_) {
      users = std::make_unique<MicrophoneUsers>();
      // The lambda refers to users, a local of this thread, which is why scan_ is emptied again
      // before the thread function returns.
      scan_ = [&users] { return users->scan(); };
    }
    for (;;) {
      {
        std::lock_guard lock(run->mutex);
        if (!run->running) break;
      }
      try {
        // Runs without the mutex, so stop() does not have to wait for a scan or a callback. A
        // standard exception costs one tick, not the thread.
        tick();
      } catch (const std::exception& e) {
        logger(LOG_MAIN)->error("call detector tick failed: {}", e.what());
      }
      std::unique_lock lock(run->mutex);
      // The predicate is tested before sleeping as well, so a stop() that came during the tick is
      // not missed. The wait returns true when stopped and false when the pause is over.
      if (run->wake.wait_for(lock, std::chrono::duration<double>(poll_s), [&run] { return !run->running; })) break;
    }
    if (users) scan_ = {};
  });
  logger(LOG_MAIN)->info("call detector запущено");
}

void CallDetector::stop() {
  std::lock_guard lock(run_->mutex);
  run_->running = false;
  run_->wake.notify_all();
}

}  // namespace dorlix
