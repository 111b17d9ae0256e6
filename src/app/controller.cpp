/*
 * Wires the recorder, dictation cycle, keyboard, meetings, retries and windows into one object and
 * passes calls between them. The keyboard starts a dictation through run_record_cycle, and the
 * cycle reaches back through the effects_for callbacks to paste, beep, count usage and queue
 * retries. Calls come from several threads, so windows are handed to the GUI thread with
 * post_to_gui, slow work goes to background threads, and state they share sits in atomics such as
 * meeting_active_flag and usage_ptr_. The usage reporter and the call detector exist only after
 * their start_ methods have run. request_quit ends the process without running the destructor.
 */
#include "app/controller.h"

#include "app/network_watch.h"
#include "core/console.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/threads.h"
#include "delivery/cloud_sync.h"
#include "delivery/webhook.h"
#include "meeting/archive_chat.h"
#include "meeting/full_pass.h"
#include "meeting/kept_recordings.h"
#include "meeting_ui/archive_chat_window.h"
#include "meeting_ui/meeting_window.h"
#include "platform/autostart.h"
#include "platform/beep.h"
#include "shell/tray_icon.h"
#include "platform/clipboard.h"
#include "platform/shell_open.h"
#include "platform/system_info.h"
#include "history/history_window.h"
#include "settings_ui/settings_window.h"
#include "shell/startup_notice.h"
#include "speech/cloud_client.h"
#include "update/update_window.h"

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace dorlix {
namespace {
// Text of nothing but whitespace comes back empty, which is how resolve_groq_key treats a blank
// setting as unset.
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// Runs inside the constructor's initializer list, before the cycle and keyboard exist. The
// callbacks therefore only store a reference to the app here; they may use its members once a
// dictation calls them.
DictationEffects effects_for(Dorlix& app) {
  DictationEffects fx;
  fx.set_clipboard = [](const std::string& text) { return set_clipboard_text(text); };
  fx.send_paste = [&app] { app._send_ctrl_v(); };
  fx.send_submit = [&app] { app._send_submit(); };
  fx.tap_ctrl = [&app] { app._tap_ctrl(); };
  fx.beep = [](int hz, int ms) { dorlix::beep(hz, ms); };
  fx.add_usage = [&app](double seconds) { app.add_usage(seconds); };
  fx.retry_later = [&app](const std::string& id) { app._retry_later(id); };
  return fx;
}
}  // namespace

// The first non-blank source wins. With the setting "  " and the variable " abc " the result is
// "abc"; with both blank it is api_key exactly as passed, untrimmed.
std::string resolve_groq_key(const Config& cfg, const std::string& api_key) {
  std::string key = trimmed(cfg.get_string("groq_api_key"));
  if (key.empty()) {
    if (auto env = process_env("GROQ_API_KEY")) key = trimmed(*env);
  }
  return key.empty() ? api_key : key;
}

// Members are built in the order the header declares them, not in the order of this list. groq_key
// reads the member api_key, which must be declared first, because the parameter key has been moved
// from by then. The cycle likewise needs flags, recorder, capture_ and dictation_store, which all
// come before it.
Dorlix::Dorlix(Config& config, std::string key, StatusDisplay* overlay, const std::filesystem::path& data_dir,
               std::unique_ptr<KeySender> key_sender, QWidget* gui_root, StreamOpener mic_opener)
    : cfg(config),
      api_key(std::move(key)),
      groq_key(resolve_groq_key(config, api_key)),
      recorder(static_cast<int>(config.get_int("sample_rate", 16000)), config.get_bool("always_on_microphone", true),
               static_cast<int>(config.get_int("mic_idle_close_s", 30)),
               static_cast<int>(config.get_int("preroll_ms", 300)), std::move(mic_opener)),
      dictation_store(data_dir),
      overlay_(overlay),
      gui_root_(gui_root),
      data_dir_(data_dir),
      _send_controller(std::move(key_sender)),
      capture_(recorder),
      cycle(config, capture_, dictation_store, flags, this, effects_for(*this), api_key, groq_key),
      keyboard(config, *this, flags) {
  // Esc is bound only while something records on desktops where binding takes it from every
  // program; a sender that is slow to open gets the whole recording to do it.
  flags.on_recording_changed = [this](bool recording) {
    keyboard.set_recording(recording);
    if (recording && _send_controller) _send_controller->prepare();
  };
  // The retry hooks touch the clipboard and toasts only; the auto_retry_ object itself is made
  // here but starts working in start_auto_retry.
  AutoRetryHooks retry_hooks;
  retry_hooks.set_clipboard = [](const std::string& text) { return set_clipboard_text(text); };
  retry_hooks.recognized = [this](const std::string& id, const std::string&) { _on_auto_retried(id); };
  auto_retry_ = std::make_unique<AutoRetry>(cfg, dictation_store, api_key, groq_key, std::move(retry_hooks));
  MeetingFlow::Hooks hooks;
  hooks.sessions = real_meeting_sessions(cfg, groq_key, data_dir_ / "transcripts");
  // Without an overlay window the factory stays unset, so meetings get no window maker.
  if (gui_root_) hooks.windows = meeting_window_factory(gui_root_);
  meetings_ = std::make_unique<MeetingFlow>(cfg, meeting_active_flag, std::move(hooks));
  // The tray is attached once start-up has made it; a meeting cannot start before that.
  meetings_->on_recording_changed = [this](bool recording) {
    if (tray_) tray_->set_recording(recording);
  };
  // Secrets are read from the configuration at each delivery, never kept here.
  meetings_->send_meeting_webhook = [this](const std::filesystem::path& path, const MeetingLineSink& window,
                                           const std::string& meeting_id) {
    WebhookEnv env;
    env.cfg = &cfg;
    env.data_dir = data_dir_;
    env.toast = [this](const std::string& text, std::vector<ToastAction> actions) { _toast(text, std::move(actions)); };
    _send_meeting_webhook(env, path, window, meeting_id);
  };
  meetings_->sync_meeting_cloud = [this](const std::filesystem::path& path, const MeetingLineSink& window,
                                         const std::string& meeting_id) {
    CloudSyncEnv env;
    env.cfg = &cfg;
    _sync_meeting_cloud(env, path, window, meeting_id);
  };
}

// Left to member order, the detector would go after auto_retry_, the keyboard, the cycle and
// meetings_. Resetting it first ends its callbacks while the whole object still stands.
Dorlix::~Dorlix() {
  // Its thread calls back into this object.
  call_detector_.reset();
  // A dictation still running holds references to this object through its effects, so members may
  // go only after it has finished.
  cycle.wait_idle();
}

void Dorlix::_set_status(const std::string& kind, const std::string& text, int auto_hide_ms) {
  if (overlay_) overlay_->set_status(kind, text, auto_hide_ms);
}

void Dorlix::_hide_status() {
  if (overlay_) overlay_->hide_status();
}

void Dorlix::open_settings() {
  if (!gui_root_) {
    logger(LOG_MAIN)->warn("settings window needs overlay window");
    return;
  }
  open_settings_window(gui_root_, *this);
}

void Dorlix::open_dictation_history() { open_dictation_history_at({}); }

void Dorlix::open_dictation_history_at(const std::string& id) {
  if (!gui_root_) {
    logger(LOG_MAIN)->warn("dictation history needs overlay window");
    return;
  }
  // The overlay can be destroyed between the post and its turn on the GUI thread. The QPointer
  // turns null then, and the window is not created with a dead parent.
  QPointer<QWidget> root(gui_root_);
  post_to_gui([this, root, id] {
    if (!root) return;
    auto* window =
        new HistoryWindow(root, dictation_store, [this](const std::string& id) { return cycle.retry_dictation(id); });
    window->show();
    window->raise();
    window->activateWindow();
    if (!id.empty()) window->focus_record(id);
  });
}

void Dorlix::start_auto_retry(bool watch_desktop) {
  // The callback holds the plain pointer rather than this. auto_retry_ is set once in the
  // constructor and not replaced afterwards, so the pointer stays the right one.
  AutoRetry* retries = auto_retry_.get();
  // watch_network reports the current state before it returns, so set_link can run before start().
  // If watching is declined or not available, only the log line differs: the retries start either
  // way.
  if (!watch_desktop || !watch_network([retries](LinkState state) { retries->set_link(state); })) {
    logger(LOG_MAIN)->info("мережа: стан від робочого столу недоступний, автоповтор перевіряє сервіс кожні {:.0f} с",
                           AUTO_RETRY_PROBE_S);
  }
  auto_retry_->start();
}

// The cycle is built before auto_retry_, so the pointer is null until the constructor body has
// made it.
void Dorlix::_retry_later(const std::string& id) {
  if (auto_retry_) auto_retry_->add(id);
}

void Dorlix::_on_auto_retried(const std::string& id) {
  const std::string text = auto_retry_toast_text(id);
  logger(LOG_MAIN)->debug("toast: {}", text);
  // One card for a run of them: each newer one takes the place of the last.
  show_toast_replacing(gui_root_, "auto-retry", text,
                       {{"Показати", [this, id] { open_dictation_history_at(id); }, true}});
}

void Dorlix::open_archive_chat() {
  if (!gui_root_) {
    logger(LOG_MAIN)->warn("archive chat needs overlay window");
    return;
  }
  const std::filesystem::path transcripts = data_dir_ / "transcripts";
  // The chat is shared because the posted function must be copyable and outlives this call, which
  // returns before the window is made.
  auto chat = std::make_shared<const ArchiveChat>(cfg, groq_key, transcripts);
  // The newest meeting's recordings wait on disk when its full pass failed.
  ArchiveReprocess reprocess;
  // The recordings are looked for only when a newest transcript exists. If either is missing,
  // reprocess keeps its default state, with no transcript and no run function.
  if (const auto newest = newest_meeting_transcript(transcripts); newest && has_kept_recordings(*newest)) {
    reprocess.transcript = *newest;
    // The path is copied into the function, so a meeting finished later does not change which
    // transcript is processed again.
    reprocess.run = [this, path = *newest](const std::function<void(const std::string&)>& progress) {
      return reprocess_meeting(cfg, groq_key, path, progress, console_line);
    };
  }
  post_to_gui(
      [root = gui_root_, chat, reprocess = std::move(reprocess)] { new ArchiveChatWindow(root, chat, reprocess); });
}

void Dorlix::_toast(const std::string& text, std::vector<ToastAction> actions) {
  // Only the first line is logged. The two-line call offer, for example, leaves out its question;
  // a text without a line break is logged whole, since find then gives npos.
  logger(LOG_MAIN)->debug("toast: {}", text.substr(0, text.find('\n')));
  show_toast(gui_root_, text, std::move(actions));
}

void Dorlix::show_startup_notice(bool tray_ok) {
  // The namespace is needed: inside the class the bare name finds this method, which hides the
  // free function.
  dorlix::show_startup_notice(cfg, gui_root_, tray_ok, [this] { open_settings(); });
}

// A manifest leads to the dialog, with focus only if the user asked. No manifest leads to a status
// line for the user and to silence for the automatic check.
void Dorlix::check_updates(bool silent) {
  if (is_macos()) {
    if (!silent) _set_status("done", std::string("Dorlix ") + APP_VERSION + " для Mac — оновлення поки з сайта", 4000);
    return;
  }
  start_background("update-check", [this, silent] {
    Updater updater(cfg, data_dir_, update_options);
    const auto manifest = updater.check();
    // Three things must hold before a skipped version is dropped: the check is automatic, the
    // update is not critical, and the stored version equals the offered one. With "1.4" skipped,
    // an offer of "1.5" is shown, and so is "1.4" when the user asks or when it is critical.
    if (manifest && silent && !manifest->critical) {
      const std::string skipped = cfg.get_string("update_skip_version");
      if (!skipped.empty() && skipped == manifest->version) {
        logger(LOG_MAIN)->info("оновлення {} пропущено за вибором користувача", manifest->version);
        return;
      }
    }
    if (manifest) {
      _show_update_dialog(*manifest, !silent);
    } else if (!silent) {
      // A check that got no answer says so: "up to date" would be a guess.
      const std::string error = updater.check_error();
      if (error.empty()) {
        _set_status("done", std::string("У тебе найсвіжіша версія (") + APP_VERSION + ")", 4000);
      } else {
        _set_status("error", "Не вдалося перевірити оновлення: " + error, 6000);
      }
    }
  });
}

void Dorlix::_show_update_dialog(const UpdateManifest& manifest, bool take_focus) {
  if (!gui_root_) {
    logger(LOG_MAIN)->info("є оновлення {}, але overlay вимкнено", manifest.version);
    return;
  }
  // update_window_ is read and written only inside this posted function. Checks that finish
  // together on different threads are thus put in line by the GUI thread and cannot both create a
  // dialog. When one is already open, the new manifest is dropped.
  post_to_gui([this, manifest, take_focus] {
    // One dialog at a time; asking again brings it forward.
    if (update_window_) {
      if (take_focus) {
        update_window_->raise();
        update_window_->activateWindow();
      }
      return;
    }
    // The checking thread's own Updater is gone by now, so the dialog gets a fresh one with the
    // same options.
    auto updater = std::make_shared<Updater>(cfg, data_dir_, update_options);
    update_window_ = new UpdateWindow(gui_root_, cfg, std::move(updater), manifest, take_focus);
  });
}

void Dorlix::schedule_update_check(int delay_ms) {
  // The setting is read when the check is scheduled; turning it off during the delay does not stop
  // the timer.
  if (!cfg.get_bool("auto_update_check", true)) return;
  // The application object is the timer's context, so the call is dropped if that object goes
  // before the delay ends.
  QTimer::singleShot(delay_ms, QCoreApplication::instance(), [this] { check_updates(true); });
}

void Dorlix::start_usage_reporter(UsageReporter::Clock clock) {
  // A second call keeps the first reporter, whose address dictation threads may already hold.
  if (usage_) return;
  usage_ = std::make_unique<UsageReporter>(
      cfg, data_dir_, [this](const Json& answer) { _offer_upgrade(answer); }, std::move(clock));
  // Published only after construction is complete. The release store pairs with the acquire load
  // in add_usage, so a dictation thread sees either null or a finished reporter. usage_ keeps the
  // ownership.
  usage_ptr_.store(usage_.get(), std::memory_order_release);
}

void Dorlix::add_usage(double seconds) {
  if (UsageReporter* reporter = usage_ptr_.load(std::memory_order_acquire)) reporter->add(seconds);
}

void Dorlix::_offer_upgrade(const Json& answer) {
  // An empty result means no offer is due for this answer at this time.
  auto text = take_upgrade_offer(cfg, answer, now());
  if (!text) return;
  // The address is worked out now and copied into the button, so the click does not read the
  // configuration again.
  const std::string cabinet = cloud_cabinet_url(cfg);
  _toast(*text, {{"Подивитись", [cabinet] { open_external_link(cabinet); }, true}, {"Не зараз", nullptr, false}});
}

void Dorlix::toggle_meeting() { meetings_->toggle_meeting(); }

// Returns what the command led to, so that a caller without the overlay can be told. Toggle and
// cancel act on the keyboard's own machine, as the keys do; the meeting command leaves the switch
// and is handled below it.
CommandOutcome Dorlix::desktop_command(DesktopCommand command) {
  HotkeyMachine& machine = keyboard.machine();
  switch (command) {
    case DesktopCommand::toggle: {
      // The machine says what it did only on the overlay; its flags tell the caller.
      if (meeting_active()) {
        machine._toggle_press();
        return CommandOutcome::meeting_records;
      }
      // The outcome is the change of _lock_mode across the press: off to on is started, on to off
      // is stopped. No change, such as off and still off, is reported as a busy microphone.
      const bool was_hands_free = flags._lock_mode.load();
      machine._toggle_press();
      const bool hands_free = flags._lock_mode.load();
      if (was_hands_free && !hands_free) return CommandOutcome::dictation_stopped;
      if (!was_hands_free && hands_free) return CommandOutcome::dictation_started;
      return CommandOutcome::microphone_busy;
    }
    case DesktopCommand::cancel:
      // Either sign is enough to cancel: a recorder at work, or hands-free mode still set while
      // the recorder is idle.
      if (!recorder_busy() && !flags._lock_mode.load()) return CommandOutcome::nothing_to_cancel;
      machine._cancel_recording();
      return CommandOutcome::cancelled;
    case DesktopCommand::meeting: break;
  }
  if (!gui_root_) return CommandOutcome::meeting_needs_windows;
  // Read before the thread starts, because the toggle changes the flag and the answer must
  // describe the state it acted on.
  const bool stopping = meeting_active();
  // Without this, a second press during a slow start would send another toggle into a meeting that
  // is not yet marked active.
  if (!stopping && meetings_->starting()) return CommandOutcome::meeting_still_starting;
  // Off the GUI thread the stop waits for the engine: never on the command thread.
  run_in_thread("meeting-hotkey", [this] { toggle_meeting(); });
  return stopping ? CommandOutcome::meeting_stopping : CommandOutcome::meeting_starting;
}

void Dorlix::show_meeting_window() {
  if (auto window = meetings_->meeting_window()) window->show_again();
}

void Dorlix::start_call_detector(CallDetector::Scan scan, double poll_s, CallDetector::Clock clock) {
  if (!cfg.get_bool("call_detect_enabled", true)) return;
  if (!gui_root_) {
    logger(LOG_MAIN)->info("call detector: без overlay плашку показати нема де");
    return;
  }
  // Repeated calls keep the running detector.
  if (call_detector_) return;
  // Stored before start(), so call_detector() already finds the object when the first scan runs.
  call_detector_ = std::make_unique<CallDetector>(
      cfg, [this](const std::string& name, const std::string& key) { _on_call_started(name, key); },
      [this] { _on_call_ended(); }, std::move(scan), std::move(clock));
  call_detector_->start(poll_s);
}

void Dorlix::_on_call_started(const std::string& name, const std::string& key) {
  if (meeting_active()) return;
  logger(LOG_MAIN)->info("схоже на розмову: {}", name);
  // The part before the dash names the program on the button: "A — B" gives "A". Without a dash
  // find gives npos and the whole name is used.
  const std::string short_name = name.substr(0, name.find(" — "));
  _toast("Схоже, почалася розмова (" + name + ").\nЗаписати зустріч у Dorlix?",
         {{"●  Записати",
           [this] {
             // The toast can stay up while a meeting is started another way. A bare toggle would
             // then stop that recording, so the state is checked again at the click.
             if (!meeting_active()) toggle_meeting();
           },
           true},
          {"Ні", nullptr, false},
          {"Не питати для " + short_name,
           [this, key] {
             Json ignored = cfg.get("call_detect_ignored");
             // A missing value or one of another type is replaced by an empty list, since
             // push_back needs an array.
             if (!ignored.is_array()) ignored = Json::array();
             // A key already listed ends the action here, without a duplicate entry or another
             // save.
             for (const auto& k : ignored)
               if (k == key) return;
             ignored.push_back(key);
             cfg.set("call_detect_ignored", ignored);
             // The configuration in memory already has the new list, so a failed write is logged
             // and does not escape into the toast's click handler.
             try {
               cfg.save();
             } catch (const std::exception& e) {
               logger(LOG_MAIN)->error("не зміг зберегти call_detect_ignored: {}", e.what());
             }
           },
           false}});
}

void Dorlix::_on_call_ended() {
  if (!meeting_active()) return;
  logger(LOG_MAIN)->info("розмова, схоже, завершилась — пропоную зупинити запис");
  _toast("Розмова завершилась. Зупинити запис зустрічі?", {{"■  Зупинити і зробити резюме",
                                                            [this] {
                                                              // The mirror of the check in _on_call_started: if
                                                              // the meeting has ended by the time of the click, a
                                                              // toggle would start a new one.
                                                              if (meeting_active()) toggle_meeting();
                                                            },
                                                            true},
                                                           {"Ще пишемо", nullptr, false}});
}

void Dorlix::apply_autostart(bool enabled) {
  std::string error;
  if (set_autostart(enabled, &error)) {
    logger(LOG_MAIN)->info("автозапуск {}", enabled ? "увімкнено" : "вимкнено");
    return;
  }
  logger(LOG_MAIN)->error("автозапуск: {}", error);
  _toast("Не вдалося змінити автозапуск: " + error, {});
}

void Dorlix::request_quit() {
  logger(LOG_MAIN)->info("request_quit");
  // The live transcript and its draft reach the disk; the finishing does not wait.
  meetings_->stop_for_quit();
  // _Exit runs no destructors or exit handlers, so log lines still in memory must be written
  // before it. The flush comes after the meeting stop so that its messages are included.
  flush_logs();
  std::_Exit(0);
}

void Dorlix::_send_ctrl_v() {
  if (_send_controller) _send_controller->send_ctrl_v();
}

void Dorlix::_send_submit() {
  // Read at each dictation, so a changed setting works at once; "enter" when it is not set.
  if (_send_controller) _send_controller->send_submit(cfg.get_string("auto_submit_key", "enter"));
}

void Dorlix::_tap_ctrl() {
  if (_send_controller) _send_controller->tap_ctrl();
}

// Wall-clock seconds since 1970, which can jump when the system time is set. Key commands carry
// boot-clock stamps, and the two must not be compared.
double Dorlix::now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Dorlix::sleep_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

void Dorlix::run_in_thread(const std::string& thread_name, std::function<void()> body) {
  start_background(thread_name, std::move(body));
}

void Dorlix::run_record_cycle() { cycle._record_cycle(); }

bool Dorlix::recorder_busy() { return cycle.recorder_busy(); }

void Dorlix::force_recorder_stop() {
  // The recording's own thread still stops the recorder and gets every byte heard so far.
  recorder.force_stop();
  recorder.close_stream();
}

// The qualified name reaches the free function; a bare beep would call this method again without
// end.
void Dorlix::beep(int frequency_hz, int duration_ms) { dorlix::beep(frequency_hz, duration_ms); }

}  // namespace dorlix
