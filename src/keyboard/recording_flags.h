#pragma once

#include "core/event.h"
#include "core/step_trace.h"

#include <atomic>
#include <functional>
#include <memory>

namespace dorlix {

// The state of the current recording, shared by the hotkeys and the record cycle. Every field is
// read and written whole, so the keyboard listener never waits for a lock.
struct RecordingFlags {
  std::atomic<bool> _lock_mode{false};                 // a hands-free recording runs
  std::atomic<bool> _cancelled{false};                 // the user dropped the current recording
  std::atomic<double> _record_started_at{0.0};         // wall-clock seconds; 0 = no recording
  std::atomic<std::shared_ptr<Event>> _release_event;  // set to end the capture; null before the first

  // A fresh release event for a recording about to start.
  std::shared_ptr<Event> new_release_event() {
    auto event = std::make_shared<Event>();
    _release_event.store(event);
    return event;
  }
  // Ends the current capture, if there is one; setting it twice does nothing.
  void set_release() {
    if (auto event = _release_event.load()) event->set();
  }
  std::shared_ptr<Event> release_event() const { return _release_event.load(); }

  // Monotonic times of the last dictate release, as the listener reported it and as its handler
  // took it after the grace; only the dictation's trace reads them.
  std::atomic<StepTrace::Clock::rep> _release_seen{0};
  std::atomic<StepTrace::Clock::rep> _release_taken{0};
  static StepTrace::Clock::rep trace_now() { return StepTrace::Clock::now().time_since_epoch().count(); }

  // Told when a recording starts and when it ends (key back-ends that bind Esc only while
  // recording, senders that open early). Set once at start-up, before any key can arrive.
  std::function<void(bool recording)> on_recording_changed;
  void recording_started(double at) {
    _record_started_at.store(at);
    if (on_recording_changed) on_recording_changed(true);
  }
  void recording_ended() {
    _record_started_at.store(0.0);
    if (on_recording_changed) on_recording_changed(false);
  }
};

}  // namespace dorlix
