// Dictation on a Wayland desktop: the rig's headless Sway with XWayland, a Wayland-native GTK
// field, and a real dorlix run as the rig's unprivileged user (Sway refuses root, and its binds
// call back into the program through that user's command socket).
#include "e2e_fixture.h"

#include "core/json.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using namespace dorlix;
using namespace dorlix::test;

namespace {

std::string env_or(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Everything the rig's Sway user needs to be "logged in" to that session.
struct SwaySession {
  std::string user, xdg, wayland, sock, x_display;
  uid_t uid = 0;
  gid_t gid = 0;

  static std::optional<SwaySession> from_rig() {
    SwaySession s{env_or("DORLIX_RIG_USER"), env_or("DORLIX_SWAY_XDG"), env_or("DORLIX_SWAY_WAYLAND"),
                  env_or("DORLIX_SWAY_SOCK"), env_or("DORLIX_SWAY_DISPLAY")};
    if (s.user.empty() || s.xdg.empty() || s.wayland.empty() || s.sock.empty()) return std::nullopt;
    const passwd* pw = ::getpwnam(s.user.c_str());
    if (!pw) return std::nullopt;
    s.uid = pw->pw_uid;
    s.gid = pw->pw_gid;
    if (::getuid() != 0 && ::getuid() != s.uid) return std::nullopt;
    return s;
  }

  // Runs what follows as the Sway user; nothing to do when that is us already.
  QStringList run_as() const {
    if (::getuid() == s_uid()) return {};
    return {"setpriv", "--reuid=" + QString::number(uid), "--regid=" + QString::number(gid), "--clear-groups", "--"};
  }
  uid_t s_uid() const { return uid; }

  QProcessEnvironment env() const {
    QProcessEnvironment e;
    e.insert("PATH", QString::fromStdString(env_or("PATH")));
    e.insert("HOME", QString::fromStdString(xdg));
    e.insert("XDG_RUNTIME_DIR", QString::fromStdString(xdg));
    e.insert("WAYLAND_DISPLAY", QString::fromStdString(wayland));
    e.insert("SWAYSOCK", QString::fromStdString(sock));
    e.insert("XDG_SESSION_TYPE", "wayland");
    e.insert("XDG_CURRENT_DESKTOP", "sway");
    if (!x_display.empty()) e.insert("DISPLAY", QString::fromStdString(x_display));
    e.insert("PULSE_SERVER", QString::fromStdString(env_or("PULSE_SERVER")));
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (!env_or(name).empty()) e.insert(name, QString::fromStdString(env_or(name)));
    }
    return e;
  }

  // A helper program as the Sway user, to its end.
  int run(const QStringList& command) const {
    QProcess p;
    p.setProcessEnvironment(env());
    QStringList all = run_as() + command;
    p.start(all.front(), all.mid(1));
    p.waitForFinished(20000);
    return p.exitCode();
  }
};

// A folder the Sway user owns, inside a temporary folder of the test.
std::filesystem::path owned_folder(const TempDir& dir, const SwaySession& session, const char* name) {
  const auto path = dir / name;
  std::filesystem::create_directories(path);
  if (::getuid() == 0) {
    ::chmod(dir.path().c_str(), 0755);
    [[maybe_unused]] int rc = ::chown(path.c_str(), session.uid, session.gid);
  }
  return path;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string speech_raw(const TempDir& dir) {
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.raw";
  if (!std::filesystem::exists(raw)) {
    exit_code_of("espeak-ng", {"-v", "en", "-s", "140", "hello world, this is a dictation test", "-w", QString::fromStdString(wav)});
    exit_code_of("sox", {QString::fromStdString(wav), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
                         "raw", QString::fromStdString(raw)});
  }
  return raw.string();
}

void speak(const std::string& raw) {
  QProcess p;
  p.start("pacat", {"-d", "micfeed", "--rate=16000", "--channels=1", "--format=s16le", QString::fromStdString(raw)});
  p.waitForFinished(15000);
}

class WaylandDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = SwaySession::from_rig();
    if (!rig || env_or("PULSE_SERVER").empty()) GTEST_SKIP() << "needs the rig's headless Sway (scripts/rig-up)";
    if (QStandardPaths::findExecutable("wtype").isEmpty()) GTEST_SKIP() << "needs wtype";
    sway = *rig;
    groq.on("POST", "/openai/v1/audio/transcriptions", [this](const Received&, httplib::Response& res) {
      ++requests;
      res.set_content(R"({"text": "Hello from Wayland."})", "application/json");
    });
    data = owned_folder(scratch, sway, "data");
    scripts = owned_folder(scratch, sway, "scripts");
    std::filesystem::copy_file(std::filesystem::path(TESTS_DIR) / "support" / "wayland_field.py", scripts / "field.py");
    ::chmod((scripts / "field.py").c_str(), 0755);
    if (::getuid() == 0 && !std::getenv("DORLIX_TEST_PROGRAM")) {
      // The build folder may sit where the Sway user cannot reach (a root-only home).
      std::filesystem::copy_file(program_under_test().toStdString(), scripts / "dorlix");
      ::chmod((scripts / "dorlix").c_str(), 0755);
      ::setenv("DORLIX_TEST_PROGRAM", (scripts / "dorlix").c_str(), 1);
      copied_program = true;
    }
  }

  void TearDown() override {
    app.reset();
    if (copied_program) ::unsetenv("DORLIX_TEST_PROGRAM");
    for (auto& p : clients) {
      p->terminate();
      if (!p->waitForFinished(3000)) p->kill();
    }
  }

  // The GTK field, focused: Sway gives a new window the focus.
  QProcess& start_field() {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment e = sway.env();
    e.insert("GDK_BACKEND", "wayland");
    p->setProcessEnvironment(e);
    QStringList all = sway.run_as() << "/usr/bin/python3" << QString::fromStdString((scripts / "field.py").string());
    p->start(all.front(), all.mid(1));
    clients.push_back(std::move(p));
    QProcess& field = *clients.back();
    EXPECT_TRUE(wait_for([&] { return read_field(field).find("ready") != std::string::npos; }, 15000))
        << "the GTK field never got the focus: " << field_output;
    return field;
  }

  std::string read_field(QProcess& field) {
    field_output += field.readAllStandardOutput().toStdString();
    return field_output;
  }

  void write_config(Json extra = Json::object()) {
    Json cfg = {{"groq_api_key", "gsk_e2e"}, {"groq_base_url", groq.url()}, {"startup_notice", false},
                {"auto_update_check", false}, {"call_detect_enabled", false}, {"show_overlay", false}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    write_file(data / "config.json", cfg.dump(2));
    if (::getuid() == 0) [[maybe_unused]] int rc = ::chown((data / "config.json").c_str(), sway.uid, sway.gid);
  }

  void start_dorlix() {
    app = std::make_unique<RunningDorlix>(data, sway.env(), sway.run_as());
    ASSERT_TRUE(app->ready()) << app->console() << app->log();
    ASSERT_TRUE(app->log_has("hotkeys: sway-ipc", 5000)) << app->log();
  }

  void wtype(const QStringList& args) { sway.run(QStringList{"wtype"} + args); }

  // Holds F8 while the speech plays. wtype's keys go up when it exits (its virtual keyboard goes
  // away), so one wtype process holds the key for the whole time.
  void hold_f8_and_speak(const std::string& raw) {
    QProcess holder;
    holder.setProcessEnvironment(sway.env());
    QStringList all = sway.run_as() << "wtype" << "-P" << "F8" << "-s" << "5500" << "-p" << "F8";
    holder.start(all.front(), all.mid(1));
    holder.waitForStarted(5000);
    pump_for(1200);  // the first block of a freshly opened stream arrives late on the rig
    speak(raw);
    holder.waitForFinished(15000);
  }

  bool field_shows(QProcess& field, const std::string& line, int timeout_ms) {
    return wait_for([&] { return read_field(field).find(line) != std::string::npos; }, timeout_ms);
  }

  SwaySession sway;
  TempDir scratch;
  TempDir media;
  std::filesystem::path data, scripts;
  FakeService groq;
  std::atomic<int> requests{0};
  std::unique_ptr<RunningDorlix> app;
  std::vector<std::unique_ptr<QProcess>> clients;
  std::string field_output;
  bool copied_program = false;
};

}  // namespace

TEST_F(WaylandDictation, HoldSpeakReleasePastesIntoAWaylandFieldAndEnterFollows) {
  write_config({{"auto_submit", true}});
  start_dorlix();  // first: on the headless rig the seat has a keyboard only once some virtual one exists
  QProcess& field = start_field();
  hold_f8_and_speak(speech_raw(media));
  ASSERT_TRUE(field_shows(field, "text Hello from Wayland.", 20000)) << field_output << "\n" << app->log();
  EXPECT_TRUE(field_shows(field, "activate", 5000)) << "auto-submit's Enter did not reach the field\n" << app->log();
  EXPECT_EQ(requests.load(), 1);
  EXPECT_NE(app->log().find("sent through wayland-virtual-keyboard"), std::string::npos) << app->log();
}

TEST_F(WaylandDictation, DoubleTapRecordsHandsFreeAndEscCancels) {
  write_config();
  start_dorlix();
  QProcess& field = start_field();
  const std::string raw = speech_raw(media);
  // Each key report is a process Sway starts; a sanitizer build under a loaded test run can take
  // long enough to start that a tap no longer fits the 300/400 ms windows. A person taps again.
  const auto double_tap = [this] {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto starts = count(app->log(), "lock-mode: START via double-tap");
      pump_for(1000);  // past the windows of whatever came before
      wtype({"-P", "F8", "-s", "60", "-p", "F8", "-s", "120", "-P", "F8", "-s", "60", "-p", "F8"});
      if (wait_for([&] { return count(app->log(), "lock-mode: START via double-tap") > starts; }, 3000)) return true;
      pump_for(1500);  // a plain tap ran instead; let its short recording end
    }
    return false;
  };
  ASSERT_TRUE(double_tap()) << app->log();
  speak(raw);
  const int sent_before_stop = requests.load();
  wtype({"-P", "F8", "-s", "60", "-p", "F8"});
  ASSERT_TRUE(field_shows(field, "text Hello from Wayland.", 20000)) << field_output << "\n" << app->log();
  EXPECT_EQ(requests.load(), sent_before_stop + 1);

  // Esc is bound only while recording: it cancels, and nothing reaches the service.
  ASSERT_TRUE(double_tap()) << app->log();
  const int before = requests.load();
  pump_for(500);
  wtype({"-k", "Escape"});
  ASSERT_TRUE(app->log_has("CANCEL: скасовую поточний запис", 5000)) << app->log();
  pump_for(1500);
  EXPECT_EQ(requests.load(), before) << "a cancelled recording was sent";
}

TEST_F(WaylandDictation, WaylandTerminalGetsCtrlShiftV) {
  if (QStandardPaths::findExecutable("foot").isEmpty()) GTEST_SKIP() << "needs foot";
  write_config({{"auto_submit", true}});
  start_dorlix();
  const auto out = scripts / "terminal.txt";
  // foot's app_id is "foot"; what is pasted and submitted lands in the file through cat.
  auto p = std::make_unique<QProcess>();
  p->setProcessEnvironment(sway.env());
  QStringList all = sway.run_as() << "foot" << "--app-id=foot" << "sh" << "-c" << QString::fromStdString("cat > " + out.string());
  p->start(all.front(), all.mid(1));
  clients.push_back(std::move(p));
  pump_for(2000);
  hold_f8_and_speak(speech_raw(media));
  ASSERT_TRUE(wait_for([&] { return read_file(out).find("Hello from Wayland.") != std::string::npos; }, 20000))
      << read_file(out) << "\n" << app->log();
  EXPECT_NE(app->log().find("terminal: ctrl+shift+v"), std::string::npos) << app->log();
}
