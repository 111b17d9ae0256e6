#pragma once

#include "core/config.h"
#include "core/status.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace dorlix {

// The one application object: every subsystem reaches the shared state through it.
class Dorlix : public StatusDisplay {
 public:
  // `overlay` may be null (no windows at all); it must outlive the controller.
  Dorlix(Config& cfg, std::string api_key, StatusDisplay* overlay);

  Config& cfg;
  const std::string api_key;  // key or token of the active speech engine, fixed for the run
  const std::string groq_key;  // language-model requests and meeting transcription

  StatusDisplay* overlay() const { return overlay_; }

  // Status display: queued on the overlay; nothing without one. Any thread, never blocks.
  void _set_status(const std::string& kind, const std::string& text, int auto_hide_ms = 0);
  void _hide_status();
  void set_status(const std::string& kind, const std::string& text, int auto_hide_ms = 0) override {
    _set_status(kind, text, auto_hide_ms);
  }
  void hide_status() override { _hide_status(); }

  // Window operations schedule the window on the GUI thread and return at once.
  void open_settings();
  void open_dictation_history();
  void open_archive_chat();
  void toggle_meeting();

  // Stops a recording meeting, then ends the process at once with code 0.
  [[noreturn]] void request_quit();

  // Fields shared by the keyboard, recording and meeting threads: each is read and written
  // whole, so atomics are enough and the keyboard listener never waits on a lock.
  std::atomic<bool> meeting_active{false};
  std::atomic<bool> _cancelled{false};
  std::atomic<bool> _lock_mode{false};
  std::atomic<double> _last_short_tap_at{0.0};
  std::atomic<double> _record_started_at{0.0};  // 0 = no recording
  std::mutex _recorder_busy;  // one recording at a time; never held during transcription

  const int _double_tap_window_ms;
  const int _short_tap_max_ms;

 private:
  StatusDisplay* overlay_;
};

// groq_api_key, else GROQ_API_KEY from the environment (trimmed), else the engine key.
std::string resolve_groq_key(const Config& cfg, const std::string& api_key);

}  // namespace dorlix
