/*
 * A meeting is carried here from the toggle through opening the devices, recording and stopping to
 * the finished transcript, its summary and its delivery. The window is built on the GUI thread,
 * while slow steps run on counted background threads that the destructor waits for. mutex_ guards
 * the current session, its window and the flags of a start under way. Each way of stopping first
 * takes the session out under that lock, so one caller alone gets to finish it. Text for the user
 * goes through the MeetingEvents queue, which the finishing keeps alive by itself.
 */
#include "meeting_flow/meeting_flow.h"

#include "core/config.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/threads.h"
#include "meeting/full_pass.h"
#include "speech/cloud_client.h"
#include "transcript/transcript_files.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include <chrono>
#include <utility>

namespace dorlix {
namespace {

constexpr const char* AI = "AI";

// Rethrows to get at the type, so it needs a non-null pointer, such as std::current_exception()
// inside a catch block. Anything not derived from std::exception gets a fixed text.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "невідома помилка";
  }
}

// The draft keeps the live transcript while the full pass rewrites the transcript itself.
std::filesystem::path draft_path(const std::filesystem::path& transcript) {
  std::string name = transcript.filename().string();
  const std::string ext = ".md";
  // Only an exact ".md" ending is cut: "standup.md" gives "standup.draft.md", while "standup.txt"
  // gives "standup.txt.draft.md".
  if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
    name.resize(name.size() - ext.size());
  }
  return transcript.parent_path() / (name + ".draft.md");
}

// QSaveFile writes to a temporary file and puts it in place on commit(), so a failed write leaves
// an earlier target as it was. The source is read into memory whole.
void copy_atomically(const std::filesystem::path& from, const std::filesystem::path& to) {
  QFile in(QString::fromStdString(from.string()));
  if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
  const QByteArray bytes = in.readAll();
  QSaveFile out(QString::fromStdString(to.string()));
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
    throw std::runtime_error(out.errorString().toStdString());
  }
}

// An empty result means no link: sync is off, or the token is blank once trimmed.
std::string cabinet_link(const Config& cfg) {
  if (!cfg.get_bool("cloud_sync_enabled", false)) return {};
  if (QString::fromStdString(cfg.get_string("cloud_token")).trimmed().isEmpty()) return {};
  return cloud_cabinet_url(cfg);
}

}  // namespace

std::string meeting_clock_hms() { return QDateTime::currentDateTime().toString("HH:mm:ss").toStdString(); }

MeetingFlow::MeetingFlow(Config& cfg, std::atomic<bool>& active, Hooks hooks)
    : cfg_(cfg), active_(active), hooks_(std::move(hooks)) {
  // Empty hooks get the program's own functions here, so the rest of the class calls these three
  // unchecked. A missing `windows` stays empty and makes a start refuse.
  if (!hooks_.post_to_gui) hooks_.post_to_gui = [](std::function<void()> work) { post_to_gui(std::move(work)); };
  if (!hooks_.on_gui_thread) hooks_.on_gui_thread = [] { return on_gui_thread(); };
  if (!hooks_.console) hooks_.console = [](const std::string& line) { console_line(line); };
}

// The background bodies use this object, so it has to outlive the last of them, a long finishing
// included.
MeetingFlow::~MeetingFlow() { wait_idle(); }

void MeetingFlow::say(const std::string& line) { hooks_.console(line); }

void MeetingFlow::set_recording(bool recording) {
  if (on_recording_changed) on_recording_changed(recording);
}

void MeetingFlow::toggle_meeting() {
  // active_ turns true only after the session has started. A press while the devices are opening
  // therefore goes to _start_meeting(), which ignores it because of starting_.
  if (active_.load()) {
    _stop_meeting();
  } else {
    _start_meeting();
  }
}

void MeetingFlow::_start_meeting() {
  if (!hooks_.windows) {
    say("[!] Meeting mode потребує вікон (show_overlay вимкнено).");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // A second press while the first start has not reached the engine yet would build a
    // second session and window on top of the first.
    if (starting_ || _meeting) {
      logger(LOG_MTG)->info("зустріч уже стартує, повторний запит проігноровано");
      return;
    }
    // Stays set across the hop to the GUI thread and the opening of the devices; every failure
    // exit in window_step() and both outcomes of start_session() clear it.
    starting_ = true;
  }
  hooks_.post_to_gui([this] { window_step(); });
}

// Builds the queue, then the session, then the window, since each needs the one before. A failure
// at either of the last two clears starting_, so the user can try again.
void MeetingFlow::window_step() {
  auto events = std::make_shared<MeetingEvents>();
  std::shared_ptr<MeetingSessionPort> session;
  MeetingSessionCallbacks callbacks;
  // The engine's lines go to whichever window is current when they come.
  callbacks.on_line = [this](const std::string& role, const std::string& ts, const std::string& text) {
    if (auto w = meeting_window()) w->add_line(role, ts, text);
  };
  callbacks.on_status = [this](const std::string& text) {
    if (auto w = meeting_window()) w->set_status(text);
  };
  callbacks.on_partial = [this](const std::string& role, const std::string& ts, const std::string& text) {
    if (auto w = meeting_window()) w->add_partial(role, ts, text);
  };
  try {
    session = hooks_.sessions(std::move(callbacks));
  } catch (...) {
    const std::string error = error_text(std::current_exception());
    say("[!] Не вдалося почати запис зустрічі: " + error);
    std::lock_guard lock(mutex_);
    starting_ = false;
    return;
  }

  // The window's callbacks hold the queue weakly, so an answer that arrives after the queue is
  // gone is dropped. They hold the session strongly, so it stays usable for questions after a stop
  // has taken the meeting.
  std::weak_ptr<MeetingEvents> weak_events = events;
  MeetingWindowSpec spec;
  spec.events = events;
  spec.on_stop = [this, weak_events] {
    if (auto w = weak_events.lock()) stop_from_window(w);
  };
  spec.on_ask = [session, weak_events](const std::string& question, const std::string& transcript,
                                       const std::string& notes) {
    std::string answer;
    try {
      answer = session->ask(transcript, question, notes);
    } catch (...) {
      // The error becomes the answer, so the question still shows up in the window with a reason
      // beside it.
      answer = "Помилка: " + error_text(std::current_exception());
    }
    if (auto w = weak_events.lock()) w->add_line(AI, meeting_clock_hms(), "❓ " + question + "\n💬 " + answer);
  };
  spec.on_summary = [session, weak_events](const std::string& transcript, const std::string& notes) {
    std::string summary;
    try {
      summary = session->summarize(transcript, notes);
    } catch (...) {
      summary = "Помилка: " + error_text(std::current_exception());
    }
    if (auto w = weak_events.lock()) w->add_line(AI, meeting_clock_hms(), "🧠 Summary:\n" + summary);
  };
  spec.on_lang_change = [this, session](const std::string& code) { _set_meeting_lang(*session, code); };
  spec.on_crosstalk_change = [session](const std::string& mode) { session->set_crosstalk_mode(mode); };
  spec.on_recipe_change = [session](const std::string& key) { session->set_recipe(key); };
  // A session without a language shows as "uk" in the window; the session itself is not changed.
  spec.initial_lang = session->language().empty() ? "uk" : session->language();
  spec.initial_crosstalk = session->crosstalk_mode();
  spec.initial_recipe = session->recipe();

  try {
    hooks_.windows(spec);
  } catch (...) {
    say("[!] Не вдалося почати запис зустрічі: " + error_text(std::current_exception()));
    std::lock_guard lock(mutex_);
    starting_ = false;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    _meeting_window = events;
    // Set before the thread exists, because start_session() clears it, and stop_from_window() and
    // stop_for_quit() read it to recognise a start under way.
    start_running_ = true;
  }
  // Opening the devices waits on the sound server, whose time-outs would freeze every window.
  run_counted("meeting-start", [this, session, events] { start_session(session, events); });
}

// Runs on the "meeting-start" thread. On failure the window stays open with the error, unless its
// stop button was pressed meanwhile; then it is closed and forgotten.
void MeetingFlow::start_session(const std::shared_ptr<MeetingSessionPort>& session,
                                const std::shared_ptr<MeetingEvents>& events) {
  try {
    session->start();
  } catch (...) {
    const std::string error = error_text(std::current_exception());
    say("[!] Не вдалося почати запис зустрічі: " + error);
    events->set_status("Помилка: " + error);
    bool close_window = false;
    {
      std::lock_guard lock(mutex_);
      starting_ = false;
      start_running_ = false;
      // Read and reset in one step, so a stop asked for during this start cannot carry over to the
      // next one.
      close_window = std::exchange(stop_after_start_, false);
      if (close_window && _meeting_window == events) _meeting_window.reset();
    }
    start_cv_.notify_all();
    if (close_window) events->close();
    return;
  }

  const std::filesystem::path path = session->transcript_path();
  events->set_transcript_path(path);
  // The recording look comes first: a stop that takes the meeting the moment it is published
  // must not be overtaken by it.
  set_recording(true);
  say("[REC] Зустріч пишеться -> " + path.string());
  bool stop_now = false;
  {
    std::lock_guard lock(mutex_);
    // Published under the same lock that clears start_running_, so when stop_for_quit() wakes to
    // find no start running, a meeting that did open is already there to take.
    _meeting = session;
    starting_ = false;
    start_running_ = false;
    stop_now = std::exchange(stop_after_start_, false);
    active_.store(true);
  }
  start_cv_.notify_all();
  // The window's stop came while the devices were opening.
  if (stop_now) stop_from_window(events);
}

// Moves the session out under the lock: of two stops at once, one gets it and the other gets an
// empty Taken. With `only_window` set, a window can take only its own meeting. The window is
// copied, not moved, so it stays current for lines that come late.
MeetingFlow::Taken MeetingFlow::take_running(const MeetingEvents* only_window) {
  std::lock_guard lock(mutex_);
  if (!_meeting) return {};
  if (only_window && only_window != _meeting_window.get()) return {};
  Taken taken{std::move(_meeting), _meeting_window, {}};
  _meeting.reset();
  // From here a new meeting may start while this one is still being finished; the finishing works
  // on its own Taken and not on the members.
  active_.store(false);
  return taken;
}

void MeetingFlow::_stop_meeting() {
  Taken taken = take_running(nullptr);
  if (!taken.session) return;  // a leftover window closes through its own button
  // Before the slow part, so the recording look ends at once.
  set_recording(false);
  if (hooks_.on_gui_thread()) {
    // The engine's stop waits for requests in flight; the GUI thread must not.
    run_counted("meeting-stop", [this, taken = std::move(taken)]() mutable { stop_taken(std::move(taken)); });
  } else {
    stop_taken(std::move(taken));
  }
}

void MeetingFlow::stop_for_quit() {
  {
    // A meeting whose devices are opening is stopped once they are open, or left to the start-up
    // recovery of its spools when the sound server keeps it waiting too long.
    std::unique_lock lock(mutex_);
    // Returns at once when no start is running. After a time-out take_running() finds no session,
    // and the function returns without stopping anything.
    start_cv_.wait_for(lock, std::chrono::seconds(QUIT_START_WAIT_S), [this] { return !start_running_; });
  }
  Taken taken = take_running(nullptr);
  if (!taken.session) return;
  set_recording(false);
  // On the calling thread, whichever it is: the live transcript is saved before this returns, and
  // only the finishing is left to the background.
  stop_taken(std::move(taken));
}

// Handles three cases: this window's meeting is running and is stopped, it is still opening and
// the stop is left for start_session(), or there is nothing to stop and the window closes. If
// window A is a finished meeting's and B is recording, a press in A closes A and leaves B alone.
void MeetingFlow::stop_from_window(const std::shared_ptr<MeetingEvents>& window) {
  Taken taken = take_running(window.get());
  if (taken.session) {
    set_recording(false);
    stop_taken(std::move(taken));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (start_running_ && _meeting_window == window) {
      stop_after_start_ = true;
      return;
    }
  }
  // Not this window's meeting (it failed to start, or has already stopped): only the window goes.
  window->close();
  std::lock_guard lock(mutex_);
  // A newer meeting may have put its own window here, which must stay.
  if (_meeting_window == window) _meeting_window.reset();
}

// Saves the live transcript and its draft copy, then hands the long work to another thread. The
// order matters: the full pass may replace the transcript, so the draft has to be copied before it
// begins.
void MeetingFlow::stop_taken(Taken taken) {
  auto& window = taken.window;
  if (window) window->set_status("Зберігаю чорновий транскрипт...");
  const std::filesystem::path path = taken.session->stop();
  if (window) window->drop_partials();
  say("[OK] Чорновий транскрипт збережено: " + path.string());
  try {
    copy_atomically(path, draft_path(path));
  } catch (const std::exception& e) {
    logger(LOG_MTG)->warn("не зміг зберегти draft: {}", e.what());
    // Not fatal, but heavy_tail() skips the rewrite when this is set.
    taken.draft_error = e.what();
  }
  // Read once and handed on, so the transcript section and the summary work from the same notes.
  std::string notes = window ? window->get_notes_text() : std::string();
  run_counted("meeting-finalize", [this, taken = std::move(taken), path, notes = std::move(notes)]() mutable {
    heavy_tail(taken, path, notes);
  });
}

// The steps build on each other: the rewrite comes first because notes appended earlier could be
// lost to it, and delivery comes after both so that it sends the finished file. A window is
// optional throughout; without one the same work is done silently.
void MeetingFlow::heavy_tail(const Taken& taken, const std::filesystem::path& path, const std::string& notes) {
  MeetingSessionPort& session = *taken.session;
  MeetingEvents* window = taken.window.get();
  // Nothing else may rewrite this transcript until the finishing is done with it.
  const TranscriptClaim claim(path);
  FullPassOutcome pass;
  if (taken.draft_error.empty()) {
    if (window) {
      window->set_status("Готую чистовий транскрипт…");
      window->add_line(AI, meeting_clock_hms(), "… переоброблюю повний запис: що довша зустріч, то довше триває...");
    }
    std::function<void(const std::string&)> progress;
    // The bare pointer is good for the whole call, since `taken` holds the queue until this
    // function returns.
    if (window) progress = [window](const std::string& text) { window->set_status(text); };
    pass = session.post_process_transcript(progress);
    if (window) {
      if (const auto note = full_pass_note(pass)) window->add_line(AI, meeting_clock_hms(), *note);
    }
  } else {
    // The rewrite would replace the only copy of the live lines.
    pass.recordings_kept = session.keep_recordings();
    if (window) {
      window->add_line(AI, meeting_clock_hms(),
                       "⚠️ Не вдалося зберегти live-версію транскрипту (" +
                           taken.draft_error + "), тож не переписую його." +
                           (pass.recordings_kept ? " Запис збережено: «🔄 Переобробити» спробує ще раз." : ""));
    }
  }

  // The notes are the user's own words: they go in whatever becomes of the summary.
  try {
    append_notes_section(path, notes);
  } catch (const std::exception& e) {
    logger(LOG_MTG)->error("нотатки не записано у транскрипт: {}", e.what());
    if (window) {
      window->add_line(AI, meeting_clock_hms(),
                       std::string("⚠️ Нотатки не записано у транскрипт (") + e.what() +
                           "). Вони лишаються на вкладці «Нотатки».");
    }
  }

  const std::string name = path.filename().string();
  std::string final_status = "Готово · " + name;
  if (session.auto_summary()) {
    if (window) window->set_status("Роблю підсумок зустрічі…");
    const std::optional<std::string> summary = session.finalize_with_summary(notes);
    // No summary and an empty one are treated alike: only the final status changes, and delivery
    // goes on.
    if (summary && !summary->empty()) {
      if (window) window->show_summary("🧠 Підсумок зустрічі\n\n" + *summary);
    } else {
      final_status = "Готово, без підсумку · " + name;
    }
  }
  const std::string meeting_id = session.meeting_id();

  MeetingLineSink sink;
  if (taken.window) {
    // The sink passes text before time and add_line() wants time before text, so the two are
    // swapped here. It shares ownership of the queue, so it stays valid however long the receiver
    // keeps it.
    sink = [w = taken.window](const std::string& role, const std::string& text, const std::string& ts) {
      w->add_line(role, ts, text);
    };
  }
  // Each delivery has its own try block, so a failed webhook does not keep the cloud sync from
  // running. An unset one is skipped.
  for (auto* deliver : {&send_meeting_webhook, &sync_meeting_cloud}) {
    if (!*deliver) continue;
    try {
      (*deliver)(path, sink, meeting_id);
    } catch (const std::exception& e) {
      logger(LOG_MTG)->error("доставка зустрічі не вдалася: {}", e.what());
    }
  }
  if (window) {
    window->finish(final_status, cabinet_link(cfg_));
    // After finish(), because the button belongs to the finished window, and only while there are
    // recordings to work from.
    if (pass.recordings_kept) offer_reprocess(taken.session, taken.window);
  }
}

void MeetingFlow::offer_reprocess(const std::shared_ptr<MeetingSessionPort>& session,
                                  const std::shared_ptr<MeetingEvents>& window) {
  // The action is stored inside this very queue, so a strong pointer in it would make a cycle and
  // the queue would never be freed.
  std::weak_ptr<MeetingEvents> weak_window = window;
  window->offer_reprocess([this, session, weak_window] {
    // The press comes on the GUI thread, so the pass itself moves to a counted thread.
    run_counted("meeting-reprocess", [this, session, weak_window] {
      const auto tell = [&weak_window](const std::function<void(MeetingEvents&)>& what) {
        if (auto w = weak_window.lock()) what(*w);
      };
      tell([](MeetingEvents& w) { w.set_status("Переобробляю запис зустрічі…"); });
      const FullPassOutcome pass = session->reprocess([weak_window](const std::string& text) {
        // Locked anew for each progress line: the window may go away halfway, and the pass still
        // runs to its end.
        if (auto w = weak_window.lock()) w->set_status(text);
      });
      const std::string name = session->transcript_path().filename().string();
      tell([&](MeetingEvents& w) {
        if (const auto note = full_pass_note(pass)) w.add_line(AI, meeting_clock_hms(), *note);
        w.set_status((pass.rewritten() ? "Транскрипт переоброблено · " : "Переобробка не вдалася · ") + name);
        // With the recordings gone another pass has nothing to read, so the button goes too.
        if (!pass.recordings_kept) w.withdraw_reprocess();
      });
      if (pass.recordings_kept) {
        // Offers the action again after the pass, whether or not it rewrote the transcript, for as
        // long as the recordings last.
        if (auto w = weak_window.lock()) offer_reprocess(session, w);
      }
    });
  });
}

void MeetingFlow::run_counted(const std::string& thread_name, std::function<void()> body) {
  {
    std::lock_guard lock(busy_mutex_);
    // Counted on the caller's thread before the new one starts, so wait_idle() called straight
    // afterwards already sees it. A stop that launches the finishing takes the count from 1 to 2
    // and back to 1, with no false zero in between.
    ++busy_;
  }
  start_background(thread_name, [this, body = std::move(body)] {
    struct Done {
      MeetingFlow* flow;
      // A destructor, so the count also drops when the body throws.
      ~Done() {
        std::lock_guard lock(flow->busy_mutex_);
        --flow->busy_;
        // Notified with the lock held: wait_idle() cannot return, and the destructor cannot go on
        // to destroy the condition variable, before this call is done.
        flow->busy_cv_.notify_all();
      }
    } done{this};
    body();
  });
}

// Must not be called from a counted thread, which would wait for itself.
void MeetingFlow::wait_idle() {
  std::unique_lock lock(busy_mutex_);
  busy_cv_.wait(lock, [this] { return busy_ == 0; });
}

void MeetingFlow::_set_meeting_lang(MeetingSessionPort& session, const std::string& code) {
  // The session switches before the config is checked, so when the save is refused the new
  // language still holds for this meeting.
  session.set_language(code);
  Json meeting = cfg_.get("meeting");
  if (meeting.is_null()) meeting = Json::object();
  // Replacing a hand-edited value would lose it; the user sees the refusal in the status line.
  if (!meeting.is_object()) throw UserError("у config.json \"meeting\" не є об'єктом");
  // Only this key of "meeting" changes and its other settings are written back as read. An empty
  // code is stored as "auto".
  meeting["language"] = code.empty() ? "auto" : code;
  cfg_.set_and_save("meeting", std::move(meeting));
}

std::shared_ptr<MeetingEvents> MeetingFlow::meeting_window() const {
  std::lock_guard lock(mutex_);
  // Returns a shared pointer, so the caller can go on using the window after the lock is released,
  // even if another takes its place.
  return _meeting_window;
}

bool MeetingFlow::starting() const {
  std::lock_guard lock(mutex_);
  return starting_;
}

}  // namespace dorlix
