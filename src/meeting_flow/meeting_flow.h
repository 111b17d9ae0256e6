#pragma once

#include "delivery/line_sink.h"
#include "meeting_flow/meeting_events.h"
#include "meeting_flow/session_port.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace dorlix {

class Config;

// What the meeting window is built from; its widget takes its events from `events`.
struct MeetingWindowSpec {
  std::shared_ptr<MeetingEvents> events;
  std::function<void()> on_stop;
  std::function<void(const std::string& question, const std::string& transcript, const std::string& notes)> on_ask;
  std::function<void(const std::string& transcript, const std::string& notes)> on_summary;
  // The three menu callbacks throw with a text for the window's status.
  std::function<void(const std::string& code)> on_lang_change;
  std::function<void(const std::string& mode)> on_crosstalk_change;
  std::function<void(const std::string& key)> on_recipe_change;
  std::string initial_lang;
  std::string initial_crosstalk;
  std::string initial_recipe;
};
// Builds the window on the GUI thread.
using MeetingWindowFactory = std::function<void(const MeetingWindowSpec& spec)>;

// Starting, stopping and finishing meetings, whatever asked for it: the meeting key, the tray, a
// toast, the window's own button or quitting.
class MeetingFlow {
 public:
  struct Hooks {
    MeetingSessionFactory sessions;
    MeetingWindowFactory windows;                            // empty when there are no windows (overlay switched off)
    std::function<void(std::function<void()>)> post_to_gui;  // the GUI thread's loop when empty
    std::function<bool()> on_gui_thread;                     // the real check when empty
    std::function<void(const std::string&)> console;         // console_line when empty
  };

  // `active` is the flag the dictation keys read; it must outlive this object.
  MeetingFlow(Config& cfg, std::atomic<bool>& active, Hooks hooks);
  ~MeetingFlow();
  MeetingFlow(const MeetingFlow&) = delete;
  MeetingFlow& operator=(const MeetingFlow&) = delete;

  void toggle_meeting();
  void _start_meeting();
  // Stops the recording meeting; nothing when none records. Called on the GUI thread, the wait
  // for the engine runs on "meeting-stop" instead.
  void _stop_meeting();
  // The stop for quitting: waits in place until the transcript and its draft are on disk.
  void stop_for_quit();
  void _set_meeting_lang(MeetingSessionPort& session, const std::string& code);

  std::shared_ptr<MeetingEvents> meeting_window() const;
  bool starting() const;

  // Tests: waits until no stop or finishing runs.
  void wait_idle();

  // The tray's recording look; empty without a tray.
  std::function<void(bool recording)> on_recording_changed;
  // Delivery of a finished meeting, one after the other on the finishing thread.
  std::function<void(const std::filesystem::path&transcript, const MeetingLineSink&window,
                     const std::string&meeting_id)>
      send_meeting_webhook, sync_meeting_cloud;

 private:
  struct Taken {
    std::shared_ptr<MeetingSessionPort> session;
    std::shared_ptr<MeetingEvents> window;
    std::string draft_error;  // the live transcript's copy failed: no rewrite
  };

  void window_step();
  void start_session(const std::shared_ptr<MeetingSessionPort>& session, const std::shared_ptr<MeetingEvents>& events);
  Taken take_running(const MeetingEvents* only_window);
  void stop_from_window(const std::shared_ptr<MeetingEvents>& window);
  void stop_taken(Taken taken);
  void heavy_tail(const Taken& taken, const std::filesystem::path& path, const std::string& notes);
  // "🔄 Переобробити" on the finished window; pressed, it runs the pass again on "meeting-reprocess".
  void offer_reprocess(const std::shared_ptr<MeetingSessionPort>& session,
                       const std::shared_ptr<MeetingEvents>& window);
  void run_counted(const std::string& thread_name, std::function<void()> body);
  void set_recording(bool recording);
  void say(const std::string& line);

  Config& cfg_;
  std::atomic<bool>& active_;
  Hooks hooks_;

  static constexpr int QUIT_START_WAIT_S = 20;

  mutable std::mutex mutex_;  // the fields below; never held across a call out
  std::shared_ptr<MeetingSessionPort> _meeting;
  std::shared_ptr<MeetingEvents> _meeting_window;
  bool starting_ = false;
  bool start_running_ = false;     // the devices are opening on "meeting-start"
  bool stop_after_start_ = false;  // the window's stop came while they were
  std::condition_variable start_cv_;

  std::mutex busy_mutex_;
  std::condition_variable busy_cv_;
  int busy_ = 0;
};

// "%H:%M:%S" of the local wall clock.
std::string meeting_clock_hms();

}  // namespace dorlix
