#pragma once

#include "app/singleton.h"
#include "audio/recorder.h"
#include "core/config.h"
#include "core/status.h"
#include "dictation/auto_retry.h"
#include "dictation/cycle.h"
#include "dictation/recorder_capture.h"
#include "history/dictation_store.h"
#include "keyboard/keyboard_controller.h"
#include "keyboard/keyboard_host.h"
#include "keyboard/recording_flags.h"
#include "platform/key_sender.h"
#include "shell/call_detector.h"
#include "shell/shell_host.h"
#include "shell/toast.h"
#include "update/updater.h"
#include "cloud/usage_reporter.h"
#include "meeting_flow/meeting_flow.h"

#include <QPointer>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace dorlix {

// The one application object: every subsystem reaches the shared state through it.
class TrayIcon;

class Dorlix : public StatusDisplay, public KeyboardHost, public ShellHost {
 public:
  // `overlay` may be null (no windows at all); it must outlive the controller.
  // `gui_root` is the overlay's window, parent of every other window (null without an overlay).
  // `mic_opener` opens the dictation microphone (the system's default input unless a test gives one).
  Dorlix(Config& cfg, std::string api_key, StatusDisplay* overlay, const std::filesystem::path& data_dir,
         std::unique_ptr<KeySender> key_sender = make_system_key_sender(), QWidget* gui_root = nullptr,
         StreamOpener mic_opener = open_default_input);
  ~Dorlix() override;

  Config& cfg;
  const std::string api_key;   // key or token of the active speech engine, fixed for the run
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
  void open_settings() override;
  void open_dictation_history() override;
  // The history scrolled to this record, which stands out.
  void open_dictation_history_at(const std::string& id);
  void open_archive_chat() override;
  void toggle_meeting() override;
  void show_meeting_window() override;

  // The tray icon, once start-up made one; it turns red while a meeting records.
  void attach_tray(TrayIcon* tray) { tray_ = tray; }
  TrayIcon* tray() const { return tray_; }

  // Shell host.
  Config& shell_config() override { return cfg; }
  DictationStore& shell_store() override { return dictation_store; }
  StatusDisplay* shell_status() override { return this; }
  std::filesystem::path shell_data_dir() override { return data_dir_; }
  void reinstall_hook() override { keyboard._reinstall_hook(); }
  void apply_autostart(bool enabled) override;

  // A toast on the GUI thread; nothing without an overlay window. Any thread.
  void _toast(const std::string& text, std::vector<ToastAction> actions);
  void show_startup_notice(bool tray_ok);

  // Dictations that failed for the network go out again by themselves from here on (they are
  // collected from the start); start-up calls it after the recovery of crash journals.
  // `watch_desktop` false: the retries probe the service and ask the desktop nothing.
  void start_auto_retry(bool watch_desktop = true);
  void _retry_later(const std::string& id);
  // A text the automatic retries got: on the clipboard and in the history, said in a toast.
  void _on_auto_retried(const std::string& id);

  // Silent is the automatic check: it honours a skipped version, shows nothing when there is no
  // update, and its dialog takes no focus. Any thread; the check runs on "update-check".
  void check_updates(bool silent) override;
  void _show_update_dialog(const UpdateManifest& manifest, bool take_focus = true);
  // A one-shot silent check after the delay when auto_update_check is on; GUI thread.
  void schedule_update_check(int delay_ms = UPDATE_CHECK_DELAY_MS);
  static constexpr int UPDATE_CHECK_DELAY_MS = 20000;
  UpdaterOptions update_options;  // tests point the updater at loopback fakes

  // Counts own-key dictations for the hosted account; made once the start has settled. Before
  // that, and for every other engine, nothing is counted.
  void start_usage_reporter(UsageReporter::Clock clock = {});
  void add_usage(double seconds);
  UsageReporter* usage() const { return usage_.get(); }
  // The plan offer after a usage answer that suggests it; at most once a week. Any thread.
  void _offer_upgrade(const Json& answer);

  // Offers to record when a call program takes the microphone. Needs the overlay for its toasts.
  // `scan`, `poll_s` and `clock` are for tests; by default the sound server is asked every 3 s.
  void start_call_detector(CallDetector::Scan scan = {}, double poll_s = CallDetector::POLL_S,
                           CallDetector::Clock clock = {});
  void _on_call_started(const std::string& name, const std::string& key);
  void _on_call_ended();
  CallDetector* call_detector() const { return call_detector_.get(); }

  // `dorlix --toggle`, `--cancel` and `--meeting`, as the keys would do them; on the command
  // thread, which waits for nothing slow here (a meeting stops on a thread of its own).
  CommandOutcome desktop_command(DesktopCommand command);

  // Stops a recording meeting, then ends the process at once with code 0.
  [[noreturn]] void request_quit() override;

  // Synthetic keystrokes after a dictation; never throw.
  void _send_ctrl_v();
  void _send_submit();
  void _tap_ctrl();

  // Keyboard host.
  double now() override;
  void sleep_for(double seconds) override;
  void run_in_thread(const std::string& thread_name, std::function<void()> body) override;
  void run_record_cycle() override;
  bool recorder_busy() override;
  void force_recorder_stop() override;
  bool meeting_active() override { return meeting_active_flag.load(); }
  void beep(int frequency_hz, int duration_ms) override;

  std::atomic<bool> meeting_active_flag{false};
  // Starting, stopping and finishing meetings; its hooks (tray look, delivery) are set by their owners.
  MeetingFlow& meetings() { return *meetings_; }

  RecordingFlags flags;
  Recorder recorder;
  DictationStore dictation_store;

 private:
  StatusDisplay* overlay_;
  QWidget* gui_root_;
  TrayIcon* tray_ = nullptr;
  std::filesystem::path data_dir_;
  QPointer<QWidget> update_window_;  // GUI thread only
  std::unique_ptr<UsageReporter> usage_;
  std::unique_ptr<CallDetector> call_detector_;
  std::atomic<UsageReporter*> usage_ptr_{nullptr};  // read by dictation threads
  std::unique_ptr<KeySender> _send_controller;
  RecorderCapture capture_;
  std::unique_ptr<MeetingFlow> meetings_;

 public:
  DictationCycle cycle;
  KeyboardController keyboard;

 private:
  // Declared after the cycle, so it stops before what it uses goes.
  std::unique_ptr<AutoRetry> auto_retry_;
};

// groq_api_key, else GROQ_API_KEY from the environment (trimmed), else the engine key.
std::string resolve_groq_key(const Config& cfg, const std::string& api_key);

}  // namespace dorlix
