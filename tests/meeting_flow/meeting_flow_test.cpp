#include "meeting_flow/meeting_flow.h"

#include "core/config.h"
#include "meeting_flow/session_double.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

namespace dorlix::test {
namespace {

using Events = std::vector<MeetingEvent>;

// Lets a case change only the fields it cares about, in one expression that fits into push_back;
// the rest keep the defaults of Script.
template <typename Edit>
SessionDouble::Script script_with(Edit edit) {
  SessionDouble::Script script;
  edit(script);
  return script;
}

bool has_event(const Events& events, const MeetingEvent& wanted) {
  return std::find(events.begin(), events.end(), wanted) != events.end();
}

int count_kind(const Events& events, const std::string& kind) {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; }));
}

// The orchestration with engine doubles, a window factory that only keeps what it was given, and
// a GUI thread that is either the caller (run at once) or a queue the test drains.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override { make_flow(); }

  // A case may call this again to replace the flow made by SetUp. With `with_windows` false the
  // factory hook stays an empty std::function, which is how the flow can tell that there are no
  // windows.
  void make_flow(bool with_windows = true) {
    MeetingFlow::Hooks hooks;
    hooks.sessions = [this](MeetingSessionCallbacks callbacks) {
      SessionDouble::Script script;
      // Sessions take scripts in the order they were pushed. With the queue empty the defaults
      // apply: a start and a full pass that both succeed.
      if (!scripts.empty()) {
        script = scripts.front();
        scripts.pop_front();
      }
      script.dir = dir.path();
      auto session = std::make_unique<SessionDouble>(script, counters, std::move(callbacks));
      // A plain pointer, taken before ownership goes to the flow. Cases read it after the meeting
      // has ended, so it is valid only as long as the flow keeps that session.
      sessions.push_back(session.get());
      return session;
    };
    if (with_windows) hooks.windows = [this](const MeetingWindowSpec& spec) { specs.push_back(spec); };
    hooks.post_to_gui = [this](std::function<void()> work) {
      if (defer_gui) {
        std::lock_guard lock(mutex);
        gui_queue.push_back(std::move(work));
      } else {
        // Runs without the lock: the mutex is not recursive, and work that reaches the console
        // hook would deadlock on it.
        work();
      }
    };
    hooks.on_gui_thread = [this] { return gui_thread.load(); };
    hooks.console = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      console.push_back(line);
    };
    // The flow works on the fixture's own `cfg` and `active`: cases change the config after this
    // point and expect the flow to follow, and they read `active` to see whether a meeting runs.
    flow = std::make_unique<MeetingFlow>(cfg, active, std::move(hooks));
    flow->send_meeting_webhook = [this](const std::filesystem::path& path, const MeetingLineSink& sink,
                                        const std::string& id) {
      ++webhooks;
      delivered_id = id;
      delivered_path = path;
      // The fixed time lets FinishTest compare the resulting line event as a whole.
      if (sink) sink("AI", "✓ Webhook доставлено", "10:00:00");
    };
    flow->on_recording_changed = [this](bool on) { recording_look.push_back(on); };
  }

  // The devices open off the GUI thread; most cases want the meeting running (or refused) first.
  void toggle() {
    flow->toggle_meeting();
    settle();
  }
  // A failed ASSERT leaves only this helper, not the calling case, though the failure is recorded.
  void settle() {
    flow->wait_idle();
    ASSERT_FALSE(flow->starting());
  }

  // Swaps the queue out under the lock and runs the work after releasing it, because work that
  // posts again or prints takes the same mutex. Anything posted meanwhile waits for the next
  // drain.
  void drain_gui() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex);
      work.swap(gui_queue);
    }
    for (auto& w : work) w();
  }

  bool console_has(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(console.begin(), console.end(), line) != console.end();
  }

  TempDir dir;
  // The address ends in two slashes; the CabinetWithToken row expects a single one before "app".
  Config cfg{Json{{"meeting", Json{{"auto_summary", true}}}, {"cloud_url", "https://hub.example.org//"}}};
  std::atomic<bool> active{false};
  SessionDouble::Counters counters;
  std::deque<SessionDouble::Script> scripts;
  std::vector<SessionDouble*> sessions;
  std::vector<MeetingWindowSpec> specs;
  std::vector<bool> recording_look;
  std::mutex mutex;
  std::vector<std::string> console;
  std::deque<std::function<void()>> gui_queue;
  bool defer_gui = false;
  std::atomic<bool> gui_thread{false};
  std::atomic<int> webhooks{0};
  std::string delivered_id;
  std::filesystem::path delivered_path;
  // Declared last so that it is destroyed first: its hooks capture `this` and use the members
  // above.
  std::unique_ptr<MeetingFlow> flow;
};

TEST_F(FlowTest, StartBuildsWindowFromSessionAndRecords) {
  toggle();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_TRUE(active.load());
  EXPECT_EQ(specs[0].initial_lang, "uk");  // the engine's empty code is automatic detection
  // This and the recipe are the fixed answers of SessionDouble, so they show that the window's
  // settings come from the session.
  EXPECT_EQ(specs[0].initial_crosstalk, "strict");
  EXPECT_EQ(specs[0].initial_recipe, "sales");
  const auto path = sessions[0]->transcript_path();
  EXPECT_EQ(specs[0].events->transcript_path(), path);
  EXPECT_TRUE(console_has("[REC] Зустріч пишеться -> " + path.string()));
  EXPECT_EQ(recording_look, std::vector<bool>{true});

  // The engine's lines reach the window current at the time of the call.
  sessions[0]->callbacks.on_line("Я", "10:00:02", "<b>привіт</b>");
  sessions[0]->callbacks.on_partial("Зустріч", "10:00:03", "як");
  sessions[0]->callbacks.on_status("Слухаю");
  // Lines and partials keep speaker, time and text in a, b and c, while a status puts its text in
  // a. The markup in the line arrives as it was sent, not escaped.
  const Events got = specs[0].events->take_all();
  EXPECT_EQ(got, (Events{{"line", "Я", "10:00:02", "<b>привіт</b>"},
                         {"partial", "Зустріч", "10:00:03", "як"},
                         {"status", "Слухаю", "", ""}}));
}

TEST_F(FlowTest, WithoutWindowsNothingStarts) {
  make_flow(false);
  toggle();
  // The refusal has to come before the session factory is called, so there is no engine to shut
  // down.
  EXPECT_TRUE(sessions.empty());
  EXPECT_FALSE(active.load());
  EXPECT_TRUE(console_has("[!] Meeting mode потребує вікон (show_overlay вимкнено)."));
}

TEST_F(FlowTest, SecondStartWhileStartingIsIgnored) {
  // Holds the start half way: the window step waits in `gui_queue` until drain_gui(), which leaves
  // a gap for the second press.
  defer_gui = true;
  flow->toggle_meeting();
  flow->toggle_meeting();  // the key pressed twice fast: the window step has not run yet
  drain_gui();
  settle();
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(specs.size(), 1u);
  EXPECT_TRUE(active.load());
  flow->toggle_meeting();  // now it stops
  flow->wait_idle();
  EXPECT_FALSE(active.load());
  EXPECT_EQ(counters.stops.load(), 1);
}

TEST_F(FlowTest, FailedStartLeavesWindowThatOnlyItsOwnButtonCloses) {
  // The double throws this from start(), when the window has already been built, so there is a
  // window to show the error while `active` stays false.
  scripts.push_back(script_with([&](SessionDouble::Script& s) { s.start_error = "мікрофон зайнятий"; }));
  toggle();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_FALSE(active.load());
  EXPECT_TRUE(console_has("[!] Не вдалося почати запис зустрічі: мікрофон зайнятий"));
  auto leftover = specs[0].events;
  EXPECT_TRUE(has_event(leftover->take_all(), {"status", "Помилка: мікрофон зайнятий", "", ""}));

  // A stop from elsewhere finds no meeting and changes nothing.
  flow->_stop_meeting();
  EXPECT_TRUE(leftover->take_all().empty());
  EXPECT_EQ(flow->meeting_window(), leftover);

  // A newer meeting runs; the leftover window's "■ Стоп" closes only that window.
  toggle();
  ASSERT_EQ(specs.size(), 2u);
  ASSERT_TRUE(active.load());
  specs[0].on_stop();
  EXPECT_TRUE(active.load());
  EXPECT_EQ(counters.stops.load(), 0);
  EXPECT_EQ(leftover->take_all(), (Events{{"close", "", "", ""}}));
  EXPECT_EQ(flow->meeting_window(), specs[1].events);

  // Without a newer meeting, the leftover's button also forgets it.
  specs[1].on_stop();
  flow->wait_idle();
  // Pushed any earlier, this script would have gone to the second meeting, since a new session
  // takes the front one.
  scripts.push_back(script_with([&](SessionDouble::Script& s) { s.start_error = "ні"; }));
  toggle();
  specs[2].on_stop();
  EXPECT_EQ(flow->meeting_window(), nullptr);
}

// The internal stop, the window's button and quitting race for one meeting. One of them must do
// the work, and the others must not cause a second stop, summary, webhook or finish event.
TEST_F(FlowTest, ConcurrentStopsStopAndDeliverOnce) {
  toggle();
  ASSERT_TRUE(active.load());
  counters.close_gate();
  std::vector<std::thread> stoppers;
  stoppers.emplace_back([&] { flow->_stop_meeting(); });
  stoppers.emplace_back([&] { specs[0].on_stop(); });
  stoppers.emplace_back([&] { flow->stop_for_quit(); });
  // Gives the three threads time to arrive while the gate holds the engine's stop; without the
  // pause the first could finish alone and the overlap would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  counters.open_gate();
  for (auto& t : stoppers) t.join();
  flow->wait_idle();
  EXPECT_EQ(counters.stops.load(), 1);
  EXPECT_EQ(counters.summaries.load(), 1);
  EXPECT_EQ(webhooks.load(), 1);
  EXPECT_EQ(count_kind(specs[0].events->take_all(), "finish"), 1);
}

TEST_F(FlowTest, StopOnGuiThreadDoesNotWaitForTheEngine) {
  toggle();
  counters.close_gate();
  gui_thread = true;
  flow->_stop_meeting();  // returns while the engine's stop is still held
  EXPECT_FALSE(active.load());
  // The engine's stop runs on another thread, so this polls for up to 200 × 5 ms = 1 s. The double
  // sets `stop_entered` before its gate and raises `stops` after it, so true together with 0 means
  // begun but still held.
  for (int i = 0; i < 200 && !counters.stop_entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(counters.stop_entered.load());
  EXPECT_EQ(counters.stops.load(), 0);
  counters.open_gate();
  flow->wait_idle();
  EXPECT_EQ(counters.stops.load(), 1);
}

TEST_F(FlowTest, QuitStopWritesDraftBeforeReturning) {
  toggle();
  specs[0].events->set_notes_cache("мої тези");
  flow->stop_for_quit();
  const auto path = sessions[0]->transcript_path();
  // stem() drops the last extension only, so m.md gets m.draft.md beside it.
  const auto draft = path.parent_path() / (path.stem().string() + ".draft.md");
  // Compared before wait_idle(): the draft has to be on disk when stop_for_quit() returns, since a
  // quitting process may not live any longer.
  EXPECT_EQ(read_file(draft), read_file(path));
  EXPECT_TRUE(console_has("[OK] Чорновий транскрипт збережено: " + path.string()));
  EXPECT_EQ(recording_look, (std::vector<bool>{true, false}));
  flow->wait_idle();
  EXPECT_EQ(sessions[0]->notes_seen, "мої тези");
}

// One row of the FinishTest table. The fields from `post_process_ok` to `token` are inputs, those
// from `want_summary_event` to `cabinet` are the expected outcome, and `notes` is an input again.
// Being last, it can be left out of a row and is then empty.
struct FinishCase {
  const char* name;
  bool post_process_ok;
  bool auto_summary;
  // Three states: a text, an empty text, and nullopt for a summary that failed. With
  // `auto_summary` on, the last two both end without a summary event and with the "без підсумку"
  // status.
  std::optional<std::string> summary;
  bool cloud_sync;
  std::string token;
  bool want_summary_event;
  std::string status_prefix;
  std::string cabinet;
  std::string notes;  // what the user typed; empty: the field was left as it came
};

class FinishTest : public FlowTest, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(FinishTest, FinishingReportsInOrder) {
  const FinishCase& c = GetParam();
  cfg.set("cloud_sync_enabled", c.cloud_sync);
  cfg.set("cloud_token", c.token);
  scripts.push_back(script_with([&](SessionDouble::Script& s) {
    s.post_process_ok = c.post_process_ok;
    s.auto_summary = c.auto_summary;
    s.summary = c.summary;
  }));
  toggle();
  auto events = specs[0].events;
  events->take_all();
  events->set_notes_cache(c.notes);
  flow->_stop_meeting();
  flow->wait_idle();
  const Events got = events->take_all();
  const std::string name = sessions[0]->transcript_path().filename().string();

  // The notes are the user's words: in the transcript once, whatever became of the pass and the
  // summary; an untouched field writes no section.
  const std::string transcript = read_file(sessions[0]->transcript_path());
  const std::string section = "\n---\n\n## Особисті нотатки\n\n" + c.notes + "\n";
  if (c.notes.empty()) {
    EXPECT_EQ(transcript.find("Особисті нотатки"), std::string::npos);
  } else {
    EXPECT_TRUE(transcript.ends_with(section)) << transcript;
    EXPECT_EQ(transcript.find("Особисті нотатки"), transcript.rfind("Особисті нотатки"));
  }
  EXPECT_EQ(sessions[0]->notes_seen, c.auto_summary ? c.notes : "");

  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], (MeetingEvent{"status", "Зберігаю чорновий транскрипт...", "", ""}));
  EXPECT_EQ(got[1].kind, "drop_partials");
  EXPECT_EQ(got[2], (MeetingEvent{"status", "Готую чистовий транскрипт…", "", ""}));
  EXPECT_EQ(got[3].c, "… переоброблюю повний запис: що довша зустріч, то довше триває...");
  EXPECT_TRUE(has_event(got, {"status", "Повний прохід 1/1", "", ""}));
  const bool success_line = std::any_of(got.begin(), got.end(), [](const MeetingEvent& e) {
    return e.c == "✓ Транскрипт переоброблено, дублі луни видалено.";
  });
  EXPECT_EQ(success_line, c.post_process_ok);
  EXPECT_EQ(has_event(got, {"summary", "🧠 Підсумок зустрічі\n\nДомовились про все.",
                            "", ""}),
            c.want_summary_event);
  EXPECT_EQ(counters.summaries.load(), c.auto_summary ? 1 : 0);
  EXPECT_TRUE(has_event(got, {"line", "AI", "10:00:00", "✓ Webhook доставлено"}));
  EXPECT_EQ(got.back(), (MeetingEvent{"finish", c.status_prefix + name, c.cabinet, ""}));
  EXPECT_EQ(delivered_id, "id-1");
  EXPECT_EQ(delivered_path, sessions[0]->transcript_path());
}

INSTANTIATE_TEST_SUITE_P(Cases, FinishTest,
                         ::testing::Values(FinishCase{"Full", true, true, "Домовились про все.", false, "", true,
                                                      "Готово · ", "", "- пункт один"},
                                           FinishCase{"NoAutoSummary", true, false, "Домовились про все.", false, "",
                                                      false, "Готово · ", "", "- пункт один\n- пункт **два**"},
                                           FinishCase{"EmptySummary", true, true, std::string(), false, "", false,
                                                      "Готово, без підсумку · ", ""},
                                           // Also what a hosted-only account gets: its summary is refused.
                                           FinishCase{"FailedSummary", false, true, std::nullopt, false, "", false,
                                                      "Готово, без підсумку · ", "", "тези: ціна 5 €"},
                                           FinishCase{"CabinetWithToken", true, true, "Домовились про все.", true,
                                                      "tok", true, "Готово · ", "https://hub.example.org/app"},
                                           FinishCase{"BlankTokenNoCabinet", true, true, "Домовились про все.", true,
                                                      "  ", true, "Готово · ", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowTest, FullPassOutcomeIsToldAndKeptRecordingsOffered) {
  const std::string kept_hint = " Запис збережено: «🔄 Переобробити» спробує ще раз.";
  const struct {
    const char* what;
    bool ok;
    bool kept;
    double lost;
    bool break_draft;
    std::string line_start;
    std::string line_end;
    int passes;
  } cases[] = {
      {"rewritten", true, false, 0, false, "✓ Транскрипт переоброблено, дублі луни видалено.", "", 1},
      {"failed, recordings kept", false, true, 0, false,
       "⚠️ Чистовий транскрипт не вдався (STT HTTP 500), лишаю live-версію." +
           kept_hint,
       "", 1},
      {"failed, nothing kept", false, false, 0, false,
       "⚠️ Чистовий транскрипт не вдався (STT HTTP 500), лишаю live-версію.",
       "", 1},
      {"a recording lost audio", true, false, 12.4, false,
       "⚠️ У записі бракує 12 с аудіо, тож лишаю live-транскрипт без переобробки.",
       "", 1},
      {"the draft could not be saved", true, true, 0, true,
       "⚠️ Не вдалося зберегти live-версію транскрипту (",
       "), тож не переписую його." + kept_hint, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scripts.push_back(script_with([&](SessionDouble::Script& s) {
      s.post_process_ok = c.ok;
      s.recordings_kept = c.kept;
      s.lost_seconds = c.lost;
    }));
    flow->toggle_meeting();
    flow->wait_idle();  // the devices open on a thread of their own
    auto events = specs.back().events;
    const auto path = sessions.back()->transcript_path();
    const auto draft = path.parent_path() / (path.stem().string() + ".draft.md");
    // A folder where the draft goes makes its copy fail.
    if (c.break_draft) std::filesystem::create_directory(draft);
    const int passes_before = counters.post_processes.load();
    events->take_all();
    flow->_stop_meeting();
    flow->wait_idle();
    const Events got = events->take_all();

    EXPECT_EQ(counters.post_processes.load() - passes_before, c.passes);
    std::vector<std::string> notes;
    for (const MeetingEvent& e : got) {
      if (e.kind == "line" && (e.c.starts_with("✓ Транскрипт") || e.c.starts_with("⚠️"))) notes.push_back(e.c);
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with(c.line_start)) << notes[0];
    EXPECT_TRUE(notes[0].ends_with(c.line_end)) << notes[0];
    // Without a draft nothing says a rewrite is under way.
    EXPECT_EQ(
        std::any_of(got.begin(), got.end(), [](const MeetingEvent& e) { return e.c.starts_with("… переоброблюю"); }),
        !c.break_draft);
    // The button comes with the finished window, never while the summary may still write the file.
    const auto finish = std::find_if(got.begin(), got.end(), [](const MeetingEvent& e) { return e.kind == "finish"; });
    ASSERT_NE(finish, got.end());
    const bool offered = has_event(got, {"reprocess", "offer", "", ""});
    EXPECT_EQ(offered, c.kept);
    EXPECT_EQ(static_cast<bool>(events->reprocess_action()), c.kept);
    if (offered) {
      EXPECT_EQ(*std::next(finish), (MeetingEvent{"reprocess", "offer", "", ""}));
    }
    if (c.break_draft) {
      EXPECT_FALSE(std::filesystem::is_regular_file(draft));
    }
  }
}

TEST_F(FlowTest, ReprocessFromTheFinishedWindowUntilItSucceeds) {
  FullPassOutcome refused;
  refused.error = "STT HTTP 401";
  refused.recordings_kept = true;
  FullPassOutcome done;
  done.result = FullPassOutcome::Result::rewritten;
  scripts.push_back(script_with([&](SessionDouble::Script& s) {
    s.post_process_ok = false;
    s.recordings_kept = true;
    s.reprocess_outcomes = {refused, done};
  }));
  flow->toggle_meeting();
  flow->wait_idle();
  auto events = specs[0].events;
  flow->_stop_meeting();
  flow->wait_idle();
  events->take_all();
  const std::string name = sessions[0]->transcript_path().filename().string();

  // Each press: the pass runs on its own thread; the times of the lines are the wall clock's.
  const auto press = [&] {
    const auto action = events->reprocess_action();
    EXPECT_TRUE(action);
    if (action) action();
    flow->wait_idle();
    Events got = events->take_all();
    for (MeetingEvent& e : got) {
      if (e.kind == "line") e.b.clear();
    }
    return got;
  };
  EXPECT_EQ(
      press(),
      (Events{
          {"status", "Переобробляю запис зустрічі…", "", ""},
          {"status", "Повторний прохід", "", ""},
          {"line", "AI", "",
           "⚠️ Чистовий транскрипт не вдався (STT HTTP 401), лишаю live-версію. Запис збережено: "
           "«🔄 Переобробити» спробує ще раз."},
          {"status", "Переобробка не вдалася · " + name, "", ""},
          {"reprocess", "offer", "", ""}}));
  EXPECT_EQ(press(), (Events{{"status", "Переобробляю запис зустрічі…", "", ""},
                             {"status", "Повторний прохід", "", ""},
                             {"line", "AI", "", "✓ Транскрипт переоброблено, дублі луни видалено."},
                             {"status", "Транскрипт переоброблено · " + name, "", ""},
                             {"reprocess", "withdraw", "", ""}}));
  EXPECT_FALSE(events->reprocess_action());
  EXPECT_EQ(counters.reprocesses.load(), 2);
  EXPECT_EQ(counters.post_processes.load(), 1);
  EXPECT_EQ(webhooks.load(), 1);  // delivered once, at the finish
}

// The devices open on a thread of their own: a stop asked for meanwhile waits for them, then
// stops the meeting, never leaving one recording without a window or a quit without its draft.
TEST_F(FlowTest, StopWhileTheDevicesOpenStopsOnceTheyAre) {
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "window's stop");
    {
      // start() reads this plain bool under the same mutex. It must be closed before the toggle,
      // or the start would run straight through.
      std::lock_guard lock(counters.gate_mutex);
      counters.start_open = false;
    }
    // The previous round left this true, and the polling loop below would then end before this
    // round's start() is reached.
    counters.start_entered = false;
    const std::size_t n = specs.size();
    flow->toggle_meeting();  // returns at once: the start is held in the engine
    for (int i = 0; i < 400 && !counters.start_entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(counters.start_entered.load());
    ASSERT_EQ(specs.size(), n + 1);
    EXPECT_TRUE(flow->starting());
    EXPECT_FALSE(active.load());

    const int stops_before = counters.stops.load();
    // Runs on its own thread because a stop may block until the start is released, and this thread
    // is the one that releases it.
    std::thread stopper([&] {
      if (quit) {
        flow->stop_for_quit();
      } else {
        specs[n].on_stop();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counters.stops.load(), stops_before);
    counters.open_gate();
    stopper.join();
    flow->wait_idle();
    EXPECT_EQ(counters.stops.load(), stops_before + 1);
    EXPECT_FALSE(active.load());
    EXPECT_FALSE(flow->starting());
    // Read only now, because the double sets its path in start() after the gate.
    const auto path = sessions.back()->transcript_path();
    EXPECT_TRUE(std::filesystem::exists(path.parent_path() / (path.stem().string() + ".draft.md")));
    EXPECT_EQ(count_kind(specs[n].events->take_all(), "finish"), 1);
  }
}

TEST_F(FlowTest, QuestionAndSummaryLinesGoToTheirWindow) {
  toggle();
  auto events = specs[0].events;
  events->take_all();
  specs[0].on_ask("Хто платить?", "транскрипт", "");
  specs[0].on_summary("абв", "тези");
  Events got = events->take_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].a, "AI");
  EXPECT_EQ(got[0].c, "❓ Хто платить?\n💬 відповідь на Хто платить?");
  // Six and not three: the double counts bytes, and each of the three Cyrillic letters takes two
  // in UTF-8.
  EXPECT_EQ(got[1].c, "🧠 Summary:\nпідсумок з 6 знаків, нотатки: тези");

  flow->stop_for_quit();
  flow->wait_idle();
  // This error makes both ask() and summarize() throw. A script is fixed when its session is
  // built, so a second meeting is needed to use it.
  scripts.push_back(script_with([&](SessionDouble::Script& s) { s.ask_error = "Groq недоступний"; }));
  toggle();
  specs[1].events->take_all();
  specs[1].on_ask("Що далі?", "", "");
  specs[1].on_summary("", "");
  got = specs[1].events->take_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].c, "❓ Що далі?\n💬 Помилка: Groq недоступний");
  EXPECT_EQ(got[1].c, "🧠 Summary:\nПомилка: Groq недоступний");
}

TEST_F(FlowTest, LanguageIsAppliedAndStored) {
  toggle();
  for (const auto& [code, stored] :
       std::vector<std::pair<std::string, std::string>>{{"", "auto"}, {"multi", "multi"}}) {
    specs[0].on_lang_change(code);
    EXPECT_EQ(counters.language_set, code);
    EXPECT_EQ(cfg.get("meeting")["language"], stored);
    EXPECT_EQ(cfg.get("meeting")["auto_summary"], true);
  }
  cfg.erase("meeting");
  specs[0].on_lang_change("en");
  EXPECT_EQ(cfg.get("meeting"), (Json{{"language", "en"}}));

  cfg.set("meeting", "зламано");
  EXPECT_THROW(specs[0].on_lang_change("cs"), std::exception);
  EXPECT_EQ(cfg.get("meeting"), "зламано");
  EXPECT_EQ(cfg.get("cloud_url"), "https://hub.example.org//");
}

TEST_F(FlowTest, EventsAfterTheWindowIsGoneAreDropped) {
  toggle();
  auto events = specs[0].events;
  // From here the queue accepts nothing more, yet the stop must still reach the engine.
  events->mark_gone();
  flow->_stop_meeting();
  flow->wait_idle();
  EXPECT_TRUE(events->take_all().empty());
  EXPECT_EQ(counters.stops.load(), 1);
}

}  // namespace
}  // namespace dorlix::test
