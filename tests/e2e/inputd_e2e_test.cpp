// Hold-to-talk through the key helper: the real dorlix-inputd reading a FIFO keyboard, a stand-in
// logind on a private system bus, and a real dorlix on the rig's headless Sway, run as the rig's
// user. Sway's own binds would win the hotkey chain, so this dorlix is not told Sway's IPC socket.
#include "e2e_fixture.h"
#include "sway_session.h"

#include "core/json.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QThread>

#include <linux/input.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using namespace dorlix;
using namespace dorlix::test;

namespace {

namespace fs = std::filesystem;

// Builds one key event stamped with the current time; value 1 is a key going down and 0 a key
// coming up.
input_event key_now(int code, int value) {
  input_event ev{};
  timeval now{};
  ::gettimeofday(&now, nullptr);
  // These names are macros from linux/input.h that reach the time fields under either layout of
  // input_event.
  ev.input_event_sec = now.tv_sec;
  ev.input_event_usec = now.tv_usec;
  ev.type = EV_KEY;
  ev.code = static_cast<__u16>(code);
  ev.value = value;
  return ev;
}

// Each key travels from press() through the FIFO to the helper, then over its socket to dorlix,
// whose text comes back through field_output. The helper runs as this process's user, while dorlix
// and the field run as the Sway user.
class InputdDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = SwaySession::from_rig();
    // A skip leaves SetUp here, yet TearDown still runs, so it has to cope with nothing having
    // been started.
    if (!rig || env_or("PULSE_SERVER").empty()) GTEST_SKIP() << "needs the rig's headless Sway (scripts/rig-up)";
    sway = *rig;
    uid = sway.uid;
    gid = sway.gid;
    // The Sway user needs search permission on the scratch folder to reach data and scripts inside
    // it.
    if (::getuid() == 0) ::chmod(scratch.path().c_str(), 0755);

    groq.on("POST", "/openai/v1/audio/transcriptions", [this](const Received&, httplib::Response& res) {
      ++requests;
      res.set_content(R"({"text": "Hello through the key helper."})", "application/json");
    });
    data = owned("data");
    scripts = owned("scripts");
    fs::copy_file(fs::path(TESTS_DIR) / "support" / "wayland_field.py", scripts / "field.py");
    ::chmod((scripts / "field.py").c_str(), 0755);
    if (::getuid() == 0 && !std::getenv("DORLIX_TEST_PROGRAM")) {
      // The build folder may sit where the Sway user cannot reach.
      fs::copy_file(program_under_test().toStdString(), scripts / "dorlix");
      ::chmod((scripts / "dorlix").c_str(), 0755);
      ::setenv("DORLIX_TEST_PROGRAM", (scripts / "dorlix").c_str(), 1);
      // Remembered so that TearDown clears the variable; left set, it would stop the next SetUp
      // from making its own copy.
      copied_program = true;
    }
    // The bus goes first because start_helper hands its address to the helper, and the mock
    // session is then registered before the helper starts.
    start_bus_and_logind();
    start_helper();
  }

  void TearDown() override {
    // Clients stop before what they connect to: dorlix, then the field, the helper, logind and
    // last the bus.
    app.reset();
    if (copied_program) ::unsetenv("DORLIX_TEST_PROGRAM");
    if (keyboard_fd >= 0) ::close(keyboard_fd);
    for (QProcess* p : {&field, &helper, &logind, &bus}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(3000)) p->kill();
      // Reaps a process that had to be killed; returns at once when terminate was enough.
      p->waitForFinished(3000);
    }
    if (control) {
      control.reset();
      // Qt keeps a connection under its name even after our handle is gone, and a later
      // connectToBus with this name would get the old one back.
      QDBusConnection::disconnectFromBus("inputd-e2e");
    }
  }

  // Needs uid and gid set already. Without root no chown is needed, since from_rig accepts no
  // other user than Sway's own.
  fs::path owned(const char* name) {
    const auto path = scratch / name;
    fs::create_directories(path);
    if (::getuid() == 0) [[maybe_unused]]
      int rc = ::chown(path.c_str(), uid, gid);
    return path;
  }

  QStringList run_as() const { return sway.run_as(); }

  // The Sway session as its user sees it, less Sway's IPC socket, with the test's helper.
  QProcessEnvironment session_env() const {
    QProcessEnvironment e = sway.env(false);
    // The same path the helper gets as --socket, so the two meet there.
    e.insert("DORLIX_INPUTD_SOCKET", QString::fromStdString(socket.string()));
    return e;
  }

  void start_bus_and_logind() {
    bus_address = "unix:path=" + (scratch / "bus").string();
    // The session policy lets an ordinary client own org.freedesktop.login1; --nofork keeps the
    // daemon our child, so TearDown can stop it.
    bus.start("dbus-daemon",
              {"--session", "--nofork", "--nopidfile", "--address=" + QString::fromStdString(bus_address)});
    ASSERT_TRUE(bus.waitForStarted());
    ASSERT_TRUE(wait_for([&] { return fs::exists(scratch / "bus"); }, 5000));
    control = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(bus_address), "inputd-e2e"));
    ASSERT_TRUE(control->isConnected());
    auto env = QProcessEnvironment::systemEnvironment();
    // Makes this private bus the "system" bus for the mock, so the machine's real logind is not
    // involved.
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString(bus_address));
    logind.setProcessEnvironment(env);
    logind.start("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", "logind"});
    ASSERT_TRUE(logind.waitForStarted());
    // A started process has not yet claimed its bus name, and AddSession would fail before it
    // does.
    ASSERT_TRUE(
        wait_for([&] { return control->interface()->isServiceRegistered("org.freedesktop.login1").value(); }, 8000))
        << logind.readAllStandardError().toStdString();
    auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                               "org.freedesktop.DBus.Mock", "AddSession");
    // Session id, seat, uid, user name and active flag. The cast gives the uid the unsigned D-Bus
    // type the mock's signature expects.
    call << QString("c1") << QString("seat0") << static_cast<uint>(uid) << QString::fromStdString(sway.user) << true;
    const auto reply = control->call(call);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }

  void start_helper() {
    fs::create_directories(devices);
    // Read and write, so opening never waits for the helper.
    ASSERT_EQ(::mkfifo((devices / "event0").c_str(), 0600), 0);
    // Holding a write end open also keeps the helper from reading end of file between two presses.
    keyboard_fd = ::open((devices / "event0").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(keyboard_fd, 0);
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString(bus_address));
    helper.setProcessEnvironment(env);
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(DORLIX_INPUTD_EXE, {"--devices", QString::fromStdString(devices.string()), "--socket",
                                     QString::fromStdString(socket.string())});
    ASSERT_TRUE(helper.waitForStarted());
    ASSERT_TRUE(wait_for([&] { return fs::exists(socket); }, 5000));
  }

  void press(int code, int value) {
    // The zeroed second event is EV_SYN/SYN_REPORT, which closes the report. One write of both, 48
    // bytes where an event takes 24, is below PIPE_BUF and so reaches the FIFO unsplit.
    const input_event events[2] = {key_now(code, value), {}};
    ASSERT_EQ(::write(keyboard_fd, events, sizeof(events)), static_cast<ssize_t>(sizeof(events)));
  }

  void write_config() {
    // The base URL sends transcription to the fake service, so the key need not be a real one.
    const Json cfg = {{"groq_api_key", "gsk_e2e"},  {"groq_base_url", groq.url()},  {"startup_notice", false},
                      {"auto_update_check", false}, {"call_detect_enabled", false}, {"show_overlay", false}};
    write_file(data / "config.json", cfg.dump(2));
    if (::getuid() == 0) [[maybe_unused]]
      int rc = ::chown((data / "config.json").c_str(), uid, gid);
  }

  // The GTK field, focused: Sway gives a new window the focus.
  void start_field() {
    QProcessEnvironment e = session_env();
    e.insert("GDK_BACKEND", "wayland");
    field.setProcessEnvironment(e);
    // run_as() is empty when we already are the Sway user, so the program to start is either
    // setpriv or python3 itself.
    const QStringList all = run_as() << "/usr/bin/python3" << QString::fromStdString((scripts / "field.py").string());
    field.start(all.front(), all.mid(1));
    ASSERT_TRUE(field_shows("ready", 15000)) << "the GTK field never got the focus: " << field_output;
  }

  bool field_shows(const std::string& line, int timeout_ms) {
    return wait_for(
        [&] {
          // Reading drains the process's buffer, so output is accumulated: a line split over two
          // reads, or printed before this wait began, is still found.
          field_output += field.readAllStandardOutput().toStdString();
          return field_output.find(line) != std::string::npos;
        },
        timeout_ms);
  }

  SwaySession sway;
  uid_t uid = 0;
  gid_t gid = 0;
  TempDir scratch;
  fs::path data, scripts;
  // This and socket are built from scratch, which must stay declared above them.
  fs::path devices = scratch / "input";
  fs::path socket = scratch / "s";
  std::string bus_address;
  QProcess bus, logind, helper, field;
  std::unique_ptr<QDBusConnection> control;
  // -1 means not opened; TearDown closes anything from 0 up.
  int keyboard_fd = -1;
  FakeService groq;
  // Atomic because the service's handler may count on a different thread from the one that reads
  // it.
  std::atomic<int> requests{0};
  std::unique_ptr<RunningDorlix> app;
  std::string field_output;
  bool copied_program = false;
};

}  // namespace

TEST_F(InputdDictation, F8HeldThroughTheHelperDictatesIntoTheWaylandField) {
  write_config();
  app = std::make_unique<RunningDorlix>(data, session_env(), run_as());
  ASSERT_TRUE(app->ready()) << app->console() << app->log();
  // Proves that the helper is the hotkey source in use before any key is sent.
  ASSERT_TRUE(app->log_has("hotkeys: dorlix-inputd", 5000)) << app->log();
  start_field();
  const std::string raw = speech_raw(scratch.path());

  press(KEY_F8, 1);
  pump_for(1200);  // the first block of a freshly opened stream arrives late on the rig
  QProcess speaker;
  speaker.start("pacat",
                {"-d", "micfeed", "--rate=16000", "--channels=1", "--format=s16le", QString::fromStdString(raw)});
  // Waits for playback to end, so that the key comes up after the last of the speech.
  speaker.waitForFinished(15000);
  press(KEY_F8, 0);

  ASSERT_TRUE(field_shows("text Hello through the key helper.", 20000)) << field_output << "\n" << app->log();
  // One hold must make exactly one transcription request.
  EXPECT_EQ(requests.load(), 1);
}
