#pragma once

#include <functional>
#include <string>

namespace dorlix {

// What the hotkeys need from the rest of the program. The controller implements it; tests use a
// double with a clock they move by hand. Every call may come from the listener's thread, the
// coordinator, the watchdog or "defer-lock", and none may wait on slow work.
class KeyboardHost {
 public:
  virtual ~KeyboardHost() = default;

  // Wall-clock seconds.
  virtual double now() = 0;
  // Pause the calling thread (the deferred double-tap start polls with it).
  virtual void sleep_for(double seconds) = 0;
  // Start a named background thread.
  virtual void run_in_thread(const std::string& thread_name, std::function<void()> body) = 0;

  // The dictation's record cycle, run in the calling thread. It takes the microphone lock
  // without waiting and gives up when the lock is held.
  virtual void run_record_cycle() = 0;
  // Whether the microphone lock is held; tested, never taken.
  virtual bool recorder_busy() = 0;
  // Force the recorder out of capturing and close its stream (a recording that hung). May throw.
  virtual void force_recorder_stop() = 0;

  virtual bool meeting_active() = 0;
  virtual void toggle_meeting() = 0;

  // The status display and the tones; never block on the GUI.
  virtual void set_status(const std::string& kind, const std::string& text, int auto_hide_ms) = 0;
  virtual void beep(int frequency_hz, int duration_ms) = 0;
};

}  // namespace dorlix
