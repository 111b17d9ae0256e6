/*
 * Records what the keyboard machine asks of its host and lets a test steer the clock, the
 * microphone lock and the deferred start. run_in_thread() runs a body at once on the caller's
 * thread, except "defer-lock", which waits in deferred_ until run_deferred(). A record cycle only
 * sets busy and returns; end_capture(), or a later recorder_busy() poll, finishes it. mutex_
 * guards the call log, the pending end and the deferred body.
 */
#pragma once

#include "keyboard/keyboard_host.h"
#include "keyboard/recording_flags.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dorlix::test {

// A host whose clock the test moves, with a record cycle that only holds the microphone lock
// until the test says the capture ended. Everything it is asked is written to `calls` as
// "<seconds since start> <what>".
class FakeKeyboardHost : public KeyboardHost {
 public:
  // Starting well above zero keeps clock readings apart from the 0.0 that end_capture_locked()
  // stores in _record_started_at for an ended recording.
  static constexpr double T0 = 1000.0;

  explicit FakeKeyboardHost(RecordingFlags& flags, bool real_clock = false) : flags_(flags), real_clock_(real_clock) {}

  // Rounding to whole milliseconds stops binary fractions from piling up, so deadlines and stamps
  // compare as the script wrote them.
  void set_time(double t) { clock_ = std::round((T0 + t) * 1000.0) / 1000.0; }
  double time() const { return clock_ - T0; }

  // The capture running now ends at once, or after `delay_s` on this clock.
  void end_capture(double delay_s = 0.0) {
    std::lock_guard lock(mutex_);
    if (delay_s <= 0.0) {
      end_capture_locked();
    } else {
      end_at_ = clock_ + delay_s;
    }
  }

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  bool wait_for_call(const std::string& suffix, double timeout_s = 3.0) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
      for (const auto& call : calls_) {
        // Only the end of an entry is compared because each starts with a time stamp: "record
        // record-cycle" matches "0.00 record record-cycle" but not an entry that ends in " lock".
        if (call.size() >= suffix.size() && call.compare(call.size() - suffix.size(), suffix.size(), suffix) == 0)
          return true;
      }
      return false;
    });
  }
  // Runs the deferred double-tap start the machine handed over, in this thread.
  void run_deferred() {
    std::function<void()> body;
    {
      std::lock_guard lock(mutex_);
      if (!deferred_) throw std::logic_error("no deferred start was asked for");
      // The body is taken out and the lock dropped before it runs, because it may call host
      // methods that take the same non-recursive mutex.
      body = std::exchange(deferred_, nullptr);
    }
    thread_ = "defer-lock";
    body();
    thread_.clear();
  }
  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    add(what);
  }

  std::atomic<bool> busy{false};
  std::atomic<bool> meeting{false};
  std::atomic<bool> cleanup_throws{false};
  std::atomic<int> recorder_stops{0};

  double now() override {
    if (real_clock_) return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return clock_;
  }
  // Sleeping just moves the fake clock, so a polling loop finishes without real waiting.
  void sleep_for(double seconds) override { clock_ = std::round((clock_ + seconds) * 1000.0) / 1000.0; }
  void run_in_thread(const std::string& name, std::function<void()> body) override {
    if (name == "defer-lock") {
      std::lock_guard lock(mutex_);
      add("thread defer-lock");
      deferred_ = std::move(body);
      return;
    }
    if (name == "meeting-hotkey") note("thread meeting-hotkey");
    thread_ = name;
    body();
    thread_.clear();
  }
  void run_record_cycle() override {
    std::lock_guard lock(mutex_);
    // The exchange tests and takes the microphone in one step; a cycle that finds it taken logs
    // "acquire failed" and leaves the running one alone.
    if (busy.exchange(true)) {
      add("acquire failed " + thread_);
      return;
    }
    add("record " + thread_ + (flags_._lock_mode.load() ? " lock" : ""));
  }
  bool recorder_busy() override {
    std::lock_guard lock(mutex_);
    // A delayed end happens on the first poll at or past its time: "end+0.1" set at 0.45 takes
    // effect once the clock reads 0.55. The tolerance absorbs floating-point error.
    if (end_at_ && clock_ >= *end_at_ - 1e-9) end_capture_locked();
    return busy;
  }
  void force_recorder_stop() override {
    ++recorder_stops;
    if (cleanup_throws) throw std::runtime_error("stream already gone");
  }
  bool meeting_active() override { return meeting; }
  void toggle_meeting() override { note("toggle_meeting"); }
  void set_status(const std::string& kind, const std::string& text, int auto_hide_ms) override {
    note("status " + kind + " " + text + " " + std::to_string(auto_hide_ms));
  }
  void beep(int frequency_hz, int duration_ms) override {
    note("beep " + std::to_string(frequency_hz) + "/" + std::to_string(duration_ms));
  }

 private:
  // What the record cycle does when its capture returns.
  void end_capture_locked() {
    end_at_.reset();
    if (!busy) return;
    busy = false;
    flags_._record_started_at.store(0.0);
    flags_._lock_mode.store(false);
    // Reading the cancel flag also clears it, so one cancelled recording does not mark the next as
    // dropped.
    add(flags_._cancelled.exchange(false) ? "end dropped" : "end");
  }
  void add(const std::string& what) {
    char stamp[32];
    // Wall-clock runs are stamped 0.00, as their real times differ from run to run.
    std::snprintf(stamp, sizeof stamp, "%.2f ", real_clock_ ? 0.0 : clock_ - T0);
    calls_.push_back(stamp + what);
    cv_.notify_all();
  }

  RecordingFlags& flags_;
  const bool real_clock_;
  double clock_ = T0;
  std::optional<double> end_at_;
  std::function<void()> deferred_;
  std::string thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace dorlix::test
