// `dorlix --toggle`, `--meeting` and `--cancel` as a desktop shortcut runs them: a second dorlix
// process that asks the running one over its command socket, on the rig's X11 display and on its
// headless Sway.
#include "core/json.h"
#include "e2e_fixture.h"
#include "sway_session.h"
#include "support/dorlix_process.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>

#include <X11/Xlib.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

using namespace dorlix;
using namespace dorlix::test;

namespace {

// What one `dorlix --...` printed and how it ended.
struct CommandRun {
  // Stays -1 when the process timed out, could not start or crashed, so a test that expects 0 or 1
  // fails in those cases too.
  int code = -1;
  std::string out, err;
};

// Runs the program under test with `args`, through `run_as` when given.
CommandRun run_command(const QProcessEnvironment& env, const QStringList& args, const QStringList& run_as = {}) {
  QProcess p;
  p.setProcessEnvironment(env);
  // The first word is what gets started: the front of run_as when it is given, with the program
  // and its arguments behind it, otherwise the program itself.
  const QStringList all = run_as + (QStringList{program_under_test()} + args);
  p.start(all.front(), all.mid(1));
  CommandRun run;
  // waitForFinished also returns false for a program that could not start. The run then goes back
  // with code -1 and empty texts, and a hung command is killed and reaped first.
  if (!p.waitForFinished(15000)) {
    p.kill();
    p.waitForFinished(3000);
    return run;
  }
  // exitCode() means something only after a normal exit, so a crash is mapped to -1.
  run.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  run.out = p.readAllStandardOutput().toStdString();
  run.err = p.readAllStandardError().toStdString();
  return run;
}

std::string described(const CommandRun& run) {
  return "exit " + std::to_string(run.code) + "\nout: " + run.out + "\nerr: " + run.err;
}

// Compared with the whole standard output, final newline included, so a change of wording in the
// program has to be made here as well.
const std::string STARTED = "● Пишу диктування. Ще раз dorlix --toggle — зупинити й вставити текст.\n";
const std::string STOPPED = "■ Запис зупинено, розпізнаю текст.\n";

// The running dorlix of this test program, as RunningDorlix starts it: its runtime folder holds the socket.
QProcessEnvironment x11_client_env() {
  // Unlike the RunningDorlix constructor, this sets neither DORLIX_DATA_DIR nor
  // DORLIX_SINGLETON_PORT: the runtime folder is all that the client is given to find the running
  // program by.
  auto env = QProcessEnvironment::systemEnvironment();
  isolate_runtime_dir(env, shared_runtime_dir());
  return env;
}

// The target field is a widget of the test process itself, while dorlix and the commands are
// separate processes. The tests call start_dorlix themselves, so a command can also be tried while
// no dorlix runs.
class CommandLineOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_or("DISPLAY").empty() || env_or("PULSE_SERVER").empty())
      GTEST_SKIP() << "needs the rig (scripts/rig-up): display and microphone";
    groq.on("POST", "/openai/v1/audio/transcriptions", [this](const Received& got, httplib::Response& res) {
      // Counts transcription requests of both kinds and leaves the chat route out, so in the
      // dictation test it equals the number of recordings sent.
      ++requests;
      // A meeting's pieces and its full pass ask for timed segments; a dictation does not.
      if (got.fields.count("response_format") != 0) {
        res.set_content(R"({"segments": [{"start": 0.5, "end": 2.0, "text": "Hello from the toggle."}]})",
                        "application/json");
        return;
      }
      res.set_content(R"({"text": "Hello from the toggle."})", "application/json");
    });
    groq.on("POST", "/openai/v1/chat/completions", [](const Received&, httplib::Response& res) {
      res.set_content(R"({"choices": [{"message": {"content": "Підсумок."}}]})", "application/json");
    });
    field.setWindowTitle("dorlix-command-line-target");
    field.resize(600, 40);
    field.show();
    field.activateWindow();
    field.setFocus();
    // Without a window manager the X input focus has to be given explicitly.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XSetInputFocus(display, field.winId(), RevertToParent, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
    // The focus change comes back to Qt as an event, so the event loop has to run before text can
    // be expected to land in the field.
    pump_for(300);
  }

  // The overlay choice decides what --meeting does: with false it is refused, with true the
  // recording starts. The config has to be on disk before the constructor of RunningDorlix
  // launches the program.
  void start_dorlix(bool overlay) {
    const Json cfg = {{"groq_api_key", "gsk_e2e"},
                      {"groq_base_url", groq.url()},
                      {"startup_notice", false},
                      {"auto_update_check", false},
                      {"call_detect_enabled", false},
                      {"show_overlay", overlay},
                      {"meeting", Json{{"auto_summary", false}}}};
    write_file(data / "config.json", cfg.dump(2));
    app = std::make_unique<RunningDorlix>(data.path());
    ASSERT_TRUE(app->ready()) << app->log();
  }

  // Members are destroyed from the last to the first, so app kills its process before the fake
  // service and the data folder go away.
  TempDir data;
  TempDir media;
  FakeService groq;
  std::atomic<int> requests{0};
  QLineEdit field;
  std::unique_ptr<RunningDorlix> app;
};

}  // namespace

TEST_F(CommandLineOnX11, ToggleTwiceDictatesIntoTheFocusedField) {
  const auto env = x11_client_env();
  // Run before start_dorlix on purpose: with nobody to ask, the command must end with 1 and put
  // its message on the error stream only.
  const CommandRun nobody = run_command(env, {"--toggle"});
  EXPECT_EQ(nobody.code, 1) << described(nobody);
  EXPECT_EQ(nobody.out, "");
  EXPECT_EQ(nobody.err, "Dorlix не запущений.\n");

  start_dorlix(false);
  // Synthesised before the recording starts, so the time it takes does not become silence in the
  // recording.
  const std::string raw = speech_raw(media.path());
  const CommandRun nothing = run_command(env, {"--cancel"});
  EXPECT_EQ(nothing.code, 0) << described(nothing);
  EXPECT_EQ(nothing.out, "Нічого скасовувати: запис не йде.\n");

  const CommandRun start = run_command(env, {"--toggle"});
  ASSERT_EQ(start.code, 0) << described(start) << app->log();
  EXPECT_EQ(start.out, STARTED);
  EXPECT_EQ(start.err, "");
  pump_for(1200);  // the first block of a freshly opened stream arrives late on the rig
  speak(raw);
  pump_for(300);
  EXPECT_EQ(requests.load(), 0) << "nothing is sent while the hands-free recording runs";
  const CommandRun stop = run_command(env, {"--toggle"});
  EXPECT_EQ(stop.code, 0) << described(stop);
  EXPECT_EQ(stop.out, STOPPED);
  // The text is the fake service's fixed answer, not the words spoken, so a match shows that the
  // reply travelled back through dorlix into the field.
  ASSERT_TRUE(wait_for([&] { return field.text() == "Hello from the toggle."; }, 20000))
      << "field: " << field.text().toStdString() << "\n"
      << app->log();
  EXPECT_EQ(requests.load(), 1);

  // Started again and cancelled from the command line: nothing more reaches the service.
  const CommandRun again = run_command(env, {"--toggle"});
  EXPECT_EQ(again.out, STARTED) << described(again);
  pump_for(800);
  const CommandRun cancel = run_command(env, {"--cancel"});
  EXPECT_EQ(cancel.code, 0) << described(cancel);
  EXPECT_EQ(cancel.out, "× Запис скасовано\n");
  // Leaves time for a request that must not come; the count stays at the 1 of the first dictation.
  pump_for(1500);
  EXPECT_EQ(requests.load(), 1) << app->log();

  // Asked after the cancel, with no recording under way, so the refusal comes from the disabled
  // overlay and not from a busy microphone.
  const CommandRun meeting = run_command(env, {"--meeting"});
  EXPECT_EQ(meeting.code, 1) << described(meeting);
  EXPECT_EQ(meeting.err, "⚠ Запис зустрічі потребує вікон (show_overlay вимкнено).\n");
}

TEST_F(CommandLineOnX11, MeetingTwiceRecordsAMeetingAndToggleIsRefusedMeanwhile) {
  start_dorlix(true);
  const auto env = x11_client_env();
  const CommandRun start = run_command(env, {"--meeting"});
  ASSERT_EQ(start.code, 0) << described(start) << app->log();
  EXPECT_EQ(start.out, "● Починаю запис зустрічі.\n");
  // The command returns as soon as the recording is asked for. Waiting for the console line makes
  // sure that the toggle below meets a meeting that is really being recorded.
  ASSERT_TRUE(app->console_has("[REC] Зустріч пишеться", 20000)) << app->console() << app->log();

  const CommandRun toggle = run_command(env, {"--toggle"});
  EXPECT_EQ(toggle.code, 1) << described(toggle);
  EXPECT_EQ(toggle.err, "⚠ Іде запис зустрічі — зупини зустріч і диктуй знову.\n");

  const CommandRun stop = run_command(env, {"--meeting"});
  EXPECT_EQ(stop.code, 0) << described(stop) << app->log();
  EXPECT_EQ(stop.out, "■ Зупиняю запис зустрічі, готую транскрипт.\n");
  // The stop command answers while the transcript is still being prepared, so its completion is
  // awaited on the console.
  EXPECT_TRUE(app->console_has("[OK] Чорновий транскрипт збережено", 20000)) << app->console() << app->log();
}

namespace {

// Here dorlix, the commands and the target field all run through sway.run_as(). The field is a
// Python script in a process of its own, so the tests learn its contents from what it prints.
class CommandLineOnSway : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = SwaySession::from_rig();
    if (!rig || env_or("PULSE_SERVER").empty()) GTEST_SKIP() << "needs the rig's headless Sway (scripts/rig-up)";
    sway = *rig;
    groq.on("POST", "/openai/v1/audio/transcriptions", [this](const Received&, httplib::Response& res) {
      ++requests;
      res.set_content(R"({"text": "Hello from the Sway toggle."})", "application/json");
    });
    ::chmod(scratch.path().c_str(), 0755);
    // When the tests run as root, the folders are handed to the Sway user, under whom dorlix has
    // to write its log and history. Without root the owner is left as it is.
    for (const char* name : {"data", "scripts"}) {
      std::filesystem::create_directories(scratch / name);
      if (::getuid() == 0) [[maybe_unused]]
        int rc = ::chown((scratch / name).c_str(), sway.uid, sway.gid);
    }
    data = scratch / "data";
    scripts = scratch / "scripts";
    std::filesystem::copy_file(std::filesystem::path(TESTS_DIR) / "support" / "wayland_field.py", scripts / "field.py");
    ::chmod((scripts / "field.py").c_str(), 0755);
    // program_under_test() reads the variable on each call, so setting it redirects both the
    // long-running dorlix and the short commands to the copy. A program named from outside is used
    // as it is.
    if (::getuid() == 0 && !std::getenv("DORLIX_TEST_PROGRAM")) {
      // The build folder may sit where the Sway user cannot reach (a root-only home).
      std::filesystem::copy_file(program_under_test().toStdString(), scripts / "dorlix");
      ::chmod((scripts / "dorlix").c_str(), 0755);
      ::setenv("DORLIX_TEST_PROGRAM", (scripts / "dorlix").c_str(), 1);
      // Remembers that the variable was set here, so TearDown leaves a value from outside
      // untouched.
      copied_program = true;
    }
  }

  void TearDown() override {
    app.reset();
    // The copy lives in this test's scratch folder. A variable left behind would make the next
    // SetUp skip its own copy and point to this one.
    if (copied_program) ::unsetenv("DORLIX_TEST_PROGRAM");
    // Null when the test ended before start_field.
    if (field) {
      field->terminate();
      if (!field->waitForFinished(3000)) field->kill();
    }
  }

  void start_dorlix() {
    const Json cfg = {{"groq_api_key", "gsk_e2e"},  {"groq_base_url", groq.url()},  {"startup_notice", false},
                      {"auto_update_check", false}, {"call_detect_enabled", false}, {"show_overlay", false}};
    write_file(data / "config.json", cfg.dump(2));
    // Root has just written the file, so it is given to the user dorlix runs as.
    if (::getuid() == 0) [[maybe_unused]]
      int rc = ::chown((data / "config.json").c_str(), sway.uid, sway.gid);
    app = std::make_unique<RunningDorlix>(data, sway.env(), sway.run_as());
    ASSERT_TRUE(app->ready()) << app->console() << app->log();
  }

  // The GTK field, focused: Sway gives a new window the focus.
  void start_field() {
    field = std::make_unique<QProcess>();
    QProcessEnvironment e = sway.env();
    // Makes GTK use Wayland, so the field cannot open on an X11 display instead.
    e.insert("GDK_BACKEND", "wayland");
    field->setProcessEnvironment(e);
    QStringList all = sway.run_as() << "/usr/bin/python3" << QString::fromStdString((scripts / "field.py").string());
    field->start(all.front(), all.mid(1));
    ASSERT_TRUE(field_shows("ready", 15000)) << "the GTK field never got the focus: " << field_output;
  }

  // Reading drains the process's output, so the pieces are joined in field_output. A line that
  // arrives in two parts is still found, and so is one printed before this call.
  bool field_shows(const std::string& line, int timeout_ms) {
    return wait_for(
        [&] {
          field_output += field->readAllStandardOutput().toStdString();
          return field_output.find(line) != std::string::npos;
        },
        timeout_ms);
  }

  CommandRun command(const QString& arg) { return run_command(sway.env(), {arg}, sway.run_as()); }

  SwaySession sway;
  TempDir scratch;
  TempDir media;
  std::filesystem::path data, scripts;
  FakeService groq;
  std::atomic<int> requests{0};
  std::unique_ptr<RunningDorlix> app;
  std::unique_ptr<QProcess> field;
  std::string field_output;
  bool copied_program = false;
};

}  // namespace

TEST_F(CommandLineOnSway, ToggleTwiceDictatesIntoTheFocusedWaylandField) {
  const CommandRun nobody = command("--toggle");
  EXPECT_EQ(nobody.code, 1) << described(nobody);
  EXPECT_EQ(nobody.err, "Dorlix не запущений.\n");

  start_dorlix();  // first: on the headless rig the seat has a keyboard only once some virtual one exists
  start_field();
  const std::string raw = speech_raw(media.path());
  const CommandRun start = command("--toggle");
  ASSERT_EQ(start.code, 0) << described(start) << app->log();
  EXPECT_EQ(start.out, STARTED);
  pump_for(1200);  // the first block of a freshly opened stream arrives late on the rig
  speak(raw);
  pump_for(300);
  EXPECT_EQ(requests.load(), 0) << "nothing is sent while the hands-free recording runs";
  const CommandRun stop = command("--toggle");
  EXPECT_EQ(stop.code, 0) << described(stop);
  EXPECT_EQ(stop.out, STOPPED);
  // The script reports the field's contents on a line that begins with "text", which tells it from
  // the earlier "ready".
  ASSERT_TRUE(field_shows("text Hello from the Sway toggle.", 20000)) << field_output << "\n" << app->log();
  EXPECT_EQ(requests.load(), 1);
}
