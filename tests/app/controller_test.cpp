/*
 * Checks the controller without a root window: which key it picks, where status lines go, when
 * update checks speak up and how whole dictations run. In the recording tests the controller opens
 * HandFedMic's stream, the opener keeps the recorder's block callback, and the test pushes tone
 * blocks through it. Blocks must wait until the recorder is capturing, because the callback may
 * not be set earlier. After a stop, the cycle must be idle before the store or the received
 * requests are read. Loopback services stand for the network, and the files go into temporary
 * folders.
 */
#include "app/controller.h"

#include "core/event.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "text/log_capture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

using dorlix::Config;
using dorlix::Dorlix;
using dorlix::Json;
using dorlix::test::read_file;
using dorlix::test::TempDir;

namespace {
// Flattens each call into one string, such as "done|text|2000", so a single comparison covers
// order and arguments. It has no lock, so it suits tests where the calls come on the thread that
// reads the list; LockedStatus serves the others.
struct RecordingStatus : dorlix::StatusDisplay {
  void set_status(const std::string& kind, const std::string& text, int auto_hide_ms) override {
    shown.push_back(kind + "|" + text + "|" + std::to_string(auto_hide_ms));
  }
  void hide_status() override { shown.push_back("hide"); }
  std::vector<std::string> shown;
};

// Puts an environment variable back as it was when the scope ends, also when a fatal check leaves
// the test early.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied at once, because the pointer from getenv may not survive a later setenv.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; a string literal does.
  const char* name_;
  // Empty means the variable was not set, which differs from being set to an empty string: the
  // first is unset again, the second is restored.
  std::optional<std::string> old_;
};
}  // namespace

TEST(Controller, GroqKeyResolution) {
  EnvGuard guard("GROQ_API_KEY");
  struct Case {
    const char* name;
    const char* cfg_key;
    // Null removes the variable for the case, while a string of blanks sets it, and both must fall
    // through to the token.
    const char* env;
    std::string expected;
  };
  const Case cases[] = {
      {"settings win", " gsk_cfg ", "gsk_env", "gsk_cfg"},
      {"environment next, trimmed", "", "  gsk_env\n", "gsk_env"},
      {"hosted token last", "", nullptr, "dlxc_token"},
      {"blank environment ignored", "", "   ", "dlxc_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment has to be ready before the controller is built, since the key is read right
    // after construction.
    if (c.env) {
      ::setenv("GROQ_API_KEY", c.env, 1);
    } else {
      ::unsetenv("GROQ_API_KEY");
    }
    Config cfg(Json{{"groq_api_key", c.cfg_key}});
    TempDir dir;
    Dorlix app(cfg, "dlxc_token", nullptr, dir.path(), nullptr);
    EXPECT_EQ(app.groq_key, c.expected);
  }
}

TEST(Controller, StatusGoesToOverlayWhenThereIsOne) {
  Config cfg;
  RecordingStatus overlay;
  TempDir dir;
  Dorlix app(cfg, "", &overlay, dir.path(), nullptr);
  app._set_status("recording", "● Запис...");
  app._set_status("done", "✓ Вставлено: x", 2000);
  app._hide_status();
  // The first call gave no hide time and must arrive as 0.
  EXPECT_EQ(overlay.shown, (std::vector<std::string>{"recording|● Запис...|0", "done|✓ Вставлено: x|2000", "hide"}));
}

TEST(Controller, WithoutOverlayWindowsOnlyWarn) {
  TempDir dir;
  // Logging goes to a file before the controller exists, so the warnings below land where the test
  // can read them.
  dorlix::setup_logging(dir / "dorlix.log", false);
  Config cfg(Json{{"double_tap_window_ms", 250}});
  Dorlix app(cfg, "", nullptr, dir.path(), nullptr);
  app._set_status("error", "Тиша", 1500);  // nothing to show it on; must not crash
  app.open_settings();
  app.open_dictation_history();
  app.open_archive_chat();
  // Lines may still be waiting to be written, so they are flushed before the file is read.
  dorlix::flush_logs();
  const std::string log = read_file(dir / "dorlix.log");
  for (const char* line : {"WARNING dorlix    | settings window needs overlay window",
                           "WARNING dorlix    | dictation history needs overlay window",
                           "WARNING dorlix    | archive chat needs overlay window"}) {
    // Each warning is searched for on its own, so timestamps, other lines and their order do not
    // matter.
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(GuiThread, WorkFromOtherThreadsRunsOnTheEventLoop) {
  QThread* gui = QCoreApplication::instance()->thread();
  std::atomic<int> ran{0};
  std::atomic<bool> on_gui{true};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      dorlix::post_to_gui([&] {
        // Once false, the flag stays false, so one run on a wrong thread is not hidden by later
        // good ones. The counter goes up last, so a full count means this check has run for all
        // four.
        on_gui = on_gui && QThread::currentThread() == gui && dorlix::on_gui_thread();
        ++ran;
      });
    });
  }
  for (auto& w : workers) w.join();
  // The workers have ended, but this thread owns the event loop and has not processed events yet,
  // so all four calls are still queued.
  EXPECT_EQ(ran, 0) << "posting never runs the work in place";
  QElapsedTimer timer;
  timer.start();
  while (ran < 4 && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(ran, 4);
  EXPECT_TRUE(on_gui);
}

namespace {
// A microphone whose blocks the test delivers through the callback the recorder gave it.
struct HandFedMic {
  // Empty until the recorder opens the stream, so calling it earlier would throw.
  dorlix::BlockCallback deliver;
  dorlix::StreamOpener opener() {
    // The function keeps a pointer to this object, so the microphone must outlive the controller
    // that received it; the tests declare it first.
    return [this](int, dorlix::BlockCallback on_block) -> std::unique_ptr<dorlix::InputStream> {
      deliver = std::move(on_block);
      struct Stream : dorlix::InputStream {
        void close() override {}
      };
      return std::make_unique<Stream>();
    };
  }
};

// A Ctrl tap that hangs (a display that stopped answering) until the test lets it go: the
// recording's thread is stuck before it stops the recorder, as a hung recording is.
struct HangingKeys : dorlix::KeySender {
  // Holds a reference, so the event has to outlive the controller, which owns this sender.
  explicit HangingKeys(dorlix::Event& go) : go_(go) {}
  void send_ctrl_v() override {}
  void send_submit(std::string_view) override {}
  void tap_ctrl() override { go_.wait(); }
  dorlix::Event& go_;
};

// A 440 Hz tone in 16-bit little-endian samples at 16000 Hz. A block of 320 samples is 640 bytes
// and lasts 20 ms, so 100 blocks make 2 s. Each block starts again at phase zero, which leaves a
// small jump between blocks but keeps the level loud.
std::string loud_block(std::size_t samples) {
  std::string block(samples * 2, '\0');
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
    block[2 * i] = static_cast<char>(v & 0xff);
    block[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return block;
}
}  // namespace

// A recording the watchdog frees is processed like any other: stored, transcribed, kept.
TEST(Controller, WatchdogResetKeepsTheRecording) {
  dorlix::test::FakeService groq;
  groq.reply("POST", "/openai/v1/audio/transcriptions", 200, R"({"text": "Still here."})");
  TempDir dir;
  Json map = dorlix::DEFAULT_CONFIG;
  map["groq_base_url"] = groq.url();
  map["auto_paste"] = false;
  map["hotkey"] = "left windows";  // the cycle taps Ctrl before it stops the recorder
  Config cfg(map);
  HandFedMic mic;
  dorlix::Event unstuck;
  Dorlix app(cfg, "gsk_test", nullptr, dir.path(), std::make_unique<HangingKeys>(unstuck), nullptr, mic.opener());

  app.flags._lock_mode = true;                      // hands-free: journalled
  app.flags._record_started_at = app.now() - 1000;  // long past the limit
  // The test never sets this event: the watchdog alone has to end the recording.
  auto release = app.flags.new_release_event();
  testing::internal::CaptureStdout();
  // The cycle needs its own thread, because it will block in the Ctrl tap until the test sets the
  // event.
  std::thread recording([&] { app.run_record_cycle(); });
  QElapsedTimer timer;
  timer.start();
  while (!app.recorder.capturing() && timer.elapsed() < 5000) QThread::msleep(5);
  ASSERT_TRUE(app.recorder.capturing());
  const std::string block = loud_block(320);
  for (int i = 0; i < 100; ++i) mic.deliver(block.data(), block.size());  // 2 s
  QThread::msleep(600);                                                   // longer than a tap, which would be dropped

  app.keyboard.watchdog_pass(1);
  // The Ctrl tap is still hanging here, so it was the watchdog that stopped the recorder and not
  // the recording's own thread.
  EXPECT_FALSE(app.recorder.capturing());
  // Must come before the join, which would otherwise wait for ever on the hanging tap.
  unstuck.set();
  recording.join();
  app.cycle.wait_idle();
  testing::internal::GetCapturedStdout();

  // Zero means that no recording is running; a start time left behind would still look like an
  // overlong one.
  EXPECT_EQ(app.flags._record_started_at.load(), 0.0);
  auto recs = app.dictation_store.list_recent(10);
  // Both the watchdog and the freed thread get to the end of this recording, yet it must be stored
  // once and, as checked below, sent once.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["status"], "ok");
  EXPECT_EQ(recs[0]["text"], "Still here.");
  EXPECT_GE(recs[0]["duration"].get<double>(), 0.0);
  EXPECT_EQ(groq.received().size(), 1u);
  EXPECT_FALSE(app.recorder.is_open()) << "the watchdog closed the stream";
}

namespace {

// Waits with the event loop running, for timers and queued calls.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before any event runs, so one that already holds returns true at once.
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents();
    QThread::msleep(10);
  }
  return true;
}

// A feed one version above 1.6.1, which the "nothing new" case expects as the program's own. The
// hashes are filler with the length of a SHA-256 in hex, 64 digits. The nested block is the one
// for the platform the tests set.
Json update_feed(bool critical) {
  return Json{{"version", "1.6.2"},
              {"url", "https://dl.dorlix.app/Dorlix-Setup.exe"},
              {"sha256", std::string(64, 'a')},
              {"critical", critical},
              {"linux-amd64", {{"url", "https://dl.dorlix.app/dorlix.deb"}, {"sha256", std::string(64, 'b')}}}};
}

}  // namespace

// Without an overlay the dialog path ends in its log line, which shows which checks open it.
TEST(Controller, UpdateChecksHonourTheSkipOnlyWhenSilent) {
  struct Case {
    const char* name;
    bool silent;
    std::optional<bool> critical;  // no feed at all when absent
    const char* skipped;
    const char* logged;             // empty: nothing
    const char* status;             // empty: nothing; else how the status starts
    const char* version = "1.6.2";  // the feed's
  };
  // A skip counts only if the check is silent, the skipped version equals the feed's and the feed
  // is not critical. With 1.6.2 on offer, a skipped 1.6.1 hides nothing, and neither does a
  // skipped 1.6.2 when the user asked for the check.
  const Case cases[] = {
      {"asked, nothing new", false, false, "", "", "done|У тебе найсвіжіша версія (1.6.1)|4000", "1.6.1"},
      // A failed check is not "up to date".
      {"asked, no answer", false, std::nullopt, "", "", "error|Не вдалося перевірити оновлення: "},
      {"silent, no answer", true, std::nullopt, "", "", ""},
      {"silent, skipped", true, false, "1.6.2", "оновлення 1.6.2 пропущено за вибором користувача", ""},
      {"silent, skipped but critical", true, true, "1.6.2", "є оновлення 1.6.2, але overlay вимкнено", ""},
      {"silent, another skipped", true, false, "1.6.1", "є оновлення 1.6.2, але overlay вимкнено", ""},
      {"asked, skipped", false, false, "1.6.2", "є оновлення 1.6.2, але overlay вимкнено", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dorlix::test::FakeService server;
    // Without a feed the path gets no prepared reply, so the check has to end as failed.
    if (c.critical) {
      Json feed = update_feed(*c.critical);
      feed["version"] = c.version;
      server.reply("GET", "/update.json", 200, dorlix::dump_json(feed));
    }
    Config cfg(Json{{"update_url", server.url() + "/update.json"}, {"update_skip_version", c.skipped}});
    TempDir dir;
    RecordingStatus status;
    Dorlix app(cfg, "gsk_key", &status, dir.path(), nullptr);
    // Fixes the platform so that the feed's matching block does not depend on the machine running
    // the test.
    app.update_options.platform = "linux-amd64";
    // The capture starts before the check, so no early line is missed.
    dorlix::test::LogCapture log(dorlix::LOG_MAIN);
    app.check_updates(c.silent);
    // The check always ends in a line or a status: found, not found, or failed.
    ASSERT_TRUE(wait_until([&] {
      return log.contains("є оновлення: ") || log.contains("перевірка оновлень не вдалась") || !status.shown.empty();
    }));
    // Looks at the first character: an empty literal holds only the terminating zero, which reads
    // as false.
    if (*c.logged) {
      EXPECT_TRUE(wait_until([&] { return log.contains(c.logged); }));
    }
    if (*c.status) {
      EXPECT_TRUE(wait_until([&] { return !status.shown.empty(); }));
      ASSERT_EQ(status.shown.size(), 1u);
      // Compares only the beginning, since the reason after the colon of a failed check can vary.
      EXPECT_EQ(status.shown[0].rfind(c.status, 0), 0u) << status.shown[0];
    } else {
      QThread::msleep(100);
      EXPECT_TRUE(status.shown.empty());
    }
  }
}

TEST(Controller, AutomaticUpdateCheckRunsOnceAfterTheDelayWhenOn) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    dorlix::test::FakeService server;
    server.reply("GET", "/update.json", 200, dorlix::dump_json(update_feed(false)));
    Config cfg(Json{{"update_url", server.url() + "/update.json"}, {"auto_update_check", on}});
    TempDir dir;
    Dorlix app(cfg, "gsk_key", nullptr, dir.path(), nullptr);
    app.update_options.platform = "linux-amd64";
    dorlix::test::LogCapture log(dorlix::LOG_MAIN);
    app.schedule_update_check(100);
    // Scheduling returns at once, so this runs well within the 100 ms delay.
    EXPECT_TRUE(server.received().empty()) << "not before the delay";
    // When the check is on, the wait ends as soon as the line appears. When it is off, the full
    // 600 ms must pass without it, six times the delay.
    const bool dialog_reached = wait_until([&] { return log.contains("але overlay вимкнено"); }, on ? 5000 : 600);
    EXPECT_EQ(dialog_reached, on);
    EXPECT_EQ(server.received().size(), on ? 1u : 0u);
  }
}

// Seconds a former run counted go out with the first own-key dictation of this one, as one sum;
// an answer that suggests the plan moves the offer's date on even without a window to show it.
TEST(Controller, OwnKeyDictationReportsUsageAsOneSum) {
  dorlix::test::FakeService groq;
  groq.reply("POST", "/openai/v1/audio/transcriptions", 200, R"({"text": "Привіт."})");
  dorlix::test::FakeService cloud;
  cloud.reply("POST", "/api/usage", 200, R"({"suggest_upgrade": true, "local_seconds": 7300})");
  TempDir dir;
  // Written before the controller and its reporter exist, as a former run would have left it.
  dorlix::test::write_file(dir / "usage-pending.json", R"({"seconds": 10.0})");
  Json map = dorlix::DEFAULT_CONFIG;
  map["groq_base_url"] = groq.url();
  map["cloud_url"] = cloud.url();
  map["cloud_token"] = "dlx_account";
  map["auto_paste"] = false;
  Config cfg(map);
  HandFedMic mic;
  Dorlix app(cfg, "gsk_test", nullptr, dir.path(), nullptr, nullptr, mic.opener());
  app.start_usage_reporter();

  auto release = app.flags.new_release_event();
  testing::internal::CaptureStdout();
  std::thread recording([&] { app.run_record_cycle(); });
  QElapsedTimer timer;
  timer.start();
  while (!app.recorder.capturing() && timer.elapsed() < 5000) QThread::msleep(5);
  ASSERT_TRUE(app.recorder.capturing());
  const std::string block = loud_block(320);
  for (int i = 0; i < 75; ++i) {  // 1.5 s, at the pace a device keeps: the hold is timed too
    mic.deliver(block.data(), block.size());
    QThread::msleep(20);
  }
  // Stands for letting go of the key, which ends the recording the normal way.
  release->set();
  recording.join();
  app.cycle.wait_idle();
  // Waits for the dictation first and the reporter second, because the dictation is what sets off
  // the report.
  app.usage()->wait_idle();
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_EQ(groq.received().size(), 1u) << out;
  const auto reports = cloud.received();
  ASSERT_EQ(reports.size(), 1u);
  const Json body = Json::parse(reports[0].body);
  // The 10 s from the file and about 1.5 s of speech give 11.5. The range leaves room for timing,
  // but would catch a report with only one of the two parts.
  EXPECT_GT(body["seconds"].get<double>(), 11.0);
  EXPECT_LT(body["seconds"].get<double>(), 12.5);
  // The report is signed with the account token from the config, not with the Groq key.
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer dlx_account");
  // Back to zero once the service took the report, so the same seconds are not sent twice.
  EXPECT_EQ(Json::parse(read_file(dir / "usage-pending.json"))["seconds"], 0.0);
  EXPECT_GT(cfg.get_int("upgrade_shown_at", 0), 0);
}

namespace {
// Status lines from any thread: the recording's own thread shows its lines too.
struct LockedStatus : dorlix::StatusDisplay {
  void set_status(const std::string&, const std::string& text, int) override {
    std::lock_guard lock(mutex);
    shown.push_back(text);
  }
  // Hiding removes nothing, so a line can still be found after it has left the screen.
  void hide_status() override {}
  bool showed(const std::string& text) {
    // The reader takes the same lock as the writer, because adding a line from another thread may
    // move the vector's storage.
    std::lock_guard lock(mutex);
    return std::find(shown.begin(), shown.end(), text) != shown.end();
  }
  std::mutex mutex;
  std::vector<std::string> shown;
};

// Like wait_until, but without running events: it fits states that other threads change, and work
// queued for the event loop does not run meanwhile.
bool wait_plain(const std::function<bool()>& done, int timeout_ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QThread::msleep(5);
  }
  return true;
}
}  // namespace

// `dorlix --toggle` and `--cancel` do what the keys do, and the answer says which of it happened.
TEST(Controller, DesktopCommandsActAsTheKeysAndSayWhatHappened) {
  using dorlix::CommandOutcome;
  using dorlix::DesktopCommand;
  dorlix::test::FakeService groq;
  groq.reply("POST", "/openai/v1/audio/transcriptions", 200, R"({"text": "Без рук."})");
  TempDir dir;
  Json map = dorlix::DEFAULT_CONFIG;
  map["groq_base_url"] = groq.url();
  map["auto_paste"] = false;
  map["beep_sounds"] = false;
  Config cfg(map);
  HandFedMic mic;
  LockedStatus overlay;
  Dorlix app(cfg, "gsk_test", &overlay, dir.path(), nullptr, nullptr, mic.opener());
  testing::internal::CaptureStdout();
  const std::string block = loud_block(320);
  const auto speak = [&] {
    for (int i = 0; i < 75; ++i) {  // 1.5 s at a device's pace
      mic.deliver(block.data(), block.size());
      QThread::msleep(20);
    }
  };
  const auto idle = [&] { return wait_plain([&] { return !app.recorder_busy(); }, 10000); };

  EXPECT_EQ(app.desktop_command(DesktopCommand::cancel), CommandOutcome::nothing_to_cancel);
  // The controller was built without a root window, and a meeting is refused for that reason.
  EXPECT_EQ(app.desktop_command(DesktopCommand::meeting), CommandOutcome::meeting_needs_windows);

  // Start, speak, stop: one hands-free dictation reaches the service and the history.
  EXPECT_EQ(app.desktop_command(DesktopCommand::toggle), CommandOutcome::dictation_started);
  // The command answers before the microphone is open, so the test waits until blocks can be
  // delivered.
  ASSERT_TRUE(wait_plain([&] { return app.recorder.capturing(); }));
  speak();
  EXPECT_EQ(app.desktop_command(DesktopCommand::toggle), CommandOutcome::dictation_stopped);
  ASSERT_TRUE(idle());
  app.cycle.wait_idle();
  ASSERT_EQ(groq.received().size(), 1u);
  auto records = app.dictation_store.list_recent(10);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["text"], "Без рук.");

  // Started again and cancelled: nothing more is sent.
  EXPECT_EQ(app.desktop_command(DesktopCommand::toggle), CommandOutcome::dictation_started);
  ASSERT_TRUE(wait_plain([&] { return app.recorder.capturing(); }));
  // As long as the first dictation, so nothing is sent because of the cancel and not because the
  // recording was too short.
  speak();
  EXPECT_EQ(app.desktop_command(DesktopCommand::cancel), CommandOutcome::cancelled);
  ASSERT_TRUE(idle());
  app.cycle.wait_idle();
  // Still the one request of the first dictation.
  EXPECT_EQ(groq.received().size(), 1u);
  EXPECT_TRUE(overlay.showed("× Запис скасовано"));

  // A held key records: the toggle leaves it alone; the cancel still drops it.
  app.keyboard.machine()._on_press();
  ASSERT_TRUE(wait_plain([&] { return app.recorder.capturing(); }));
  EXPECT_EQ(app.desktop_command(DesktopCommand::toggle), CommandOutcome::microphone_busy);
  // The refused toggle must not have turned the held recording into a hands-free one.
  EXPECT_FALSE(app.flags._lock_mode.load());
  EXPECT_EQ(app.desktop_command(DesktopCommand::cancel), CommandOutcome::cancelled);
  ASSERT_TRUE(idle());

  // While a meeting records, dictation is refused, on the overlay as well.
  app.meeting_active_flag = true;
  EXPECT_EQ(app.desktop_command(DesktopCommand::toggle), CommandOutcome::meeting_records);
  // A refused start leaves no trace: neither hands-free mode nor a recording is on.
  EXPECT_FALSE(app.flags._lock_mode.load());
  EXPECT_FALSE(app.recorder_busy());
  EXPECT_TRUE(overlay.showed("⚠ Іде запис зустрічі"));
  app.meeting_active_flag = false;
  app.cycle.wait_idle();
  // Of the three recordings, only the first, which was stopped and not cancelled, reached the
  // service.
  EXPECT_EQ(groq.received().size(), 1u);
  testing::internal::GetCapturedStdout();
}
