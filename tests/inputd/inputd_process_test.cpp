// The real helper program against a bus and logind of the test's own, with FIFOs as keyboards.
#include "inputd/protocol.h"
#include "support/temp_dir.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <linux/input.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace dorlix::inputd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns a connected stream socket that the caller must close, or -1 when nobody accepts at the
// path.
int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One connection to the helper, read line by line.
class Peer {
 public:
  // A failed connection leaves -1 here, so a test checks connected() before it reads anything into
  // silence.
  explicit Peer(const fs::path& socket) : fd_(connect_to(socket)) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // The next line, or nothing when the connection ended or none came in time.
  std::optional<std::string> line(int timeout_ms = 5000) {
    // One deadline for the whole call: bytes that trickle in without a newline do not extend the
    // wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      // The buffer is searched before the socket, because one recv may bring several lines and the
      // later ones must come out on the next calls, even after the connection has closed.
      auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      // An unfinished line stays in the buffer here, which is how closed_silently can tell it from
      // a clean end.
      if (closed_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the time left decides whether to
      // stop.
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      // End of stream and a read error, such as a reset by the helper, both count as closed.
      if (got <= 0)
        closed_ = true;
      else {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        received_ += static_cast<std::size_t>(got);
      }
    }
  }
  // True when the helper closed the connection within the time, having sent nothing further.
  bool closed_silently(int timeout_ms = 5000) {
    auto next = line(timeout_ms);
    // A missing line alone could be a mere timeout, so the closed flag is needed too, and the
    // empty buffer rules out a line cut short.
    return !next && closed_ && buffer_.empty();
  }
  void send(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program.
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Sends as much of `text` as the helper takes before it closes.
  void send_best_effort(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t sent = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      // The helper may close in the middle of a long text, so an error ends the sending without
      // failing the test.
      if (sent <= 0) return;
      done += static_cast<std::size_t>(sent);
    }
  }
  // Counts raw bytes, so a helper that sent even part of a line is noticed.
  std::size_t received() const { return received_; }

 private:
  int fd_;
  std::string buffer_;
  bool closed_ = false;
  std::size_t received_ = 0;
};

// The default time is fixed, so a forwarded line can be compared as whole text: 1700000000 s and 0
// us print as 1700000000.000000.
input_event event(int type, int code, int value, long sec = 1700000000, long usec = 0) {
  input_event e{};
  e.input_event_sec = sec;
  e.input_event_usec = usec;
  e.type = static_cast<unsigned short>(type);
  e.code = static_cast<unsigned short>(code);
  e.value = value;
  return e;
}

// A FIFO in the devices folder standing for one keyboard.
class FakeKeyboard {
 public:
  explicit FakeKeyboard(fs::path path) : path_(std::move(path)) {
    // EXPECT rather than ASSERT, since the fatal form returns from the function and cannot be used
    // in a constructor.
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // Read and write, so opening never waits for the helper.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~FakeKeyboard() { unplug(); }
  void write_bytes(const void* data, std::size_t size) {
    // Stops at a short write, because half an event would shift the later ones.
    ASSERT_EQ(::write(fd_, data, size), static_cast<ssize_t>(size));
  }
  void write_events(const std::vector<input_event>& events) {
    write_bytes(events.data(), events.size() * sizeof(input_event));
  }
  // Can be called twice: a test may unplug early and the destructor calls it again, so the
  // descriptor is set to -1 to keep it from being closed a second time.
  void unplug() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The system clock, as the value is compared with times since the epoch; the steady clock used for
// deadlines has no such meaning.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "key 66 up S.UUUUUU" with a time close to now.
void expect_release_now(const std::optional<std::string>& line, int code) {
  // The fatal check returns before an absent line is dereferenced below.
  ASSERT_TRUE(line);
  std::smatch match;
  std::string prefix = "key " + std::to_string(code) + " up ";
  ASSERT_TRUE(std::regex_match(*line, match, std::regex(prefix + R"(([0-9]+\.[0-9]{6}))"))) << *line;
  // This release is made by the helper itself and not read from a keyboard, so its time can only
  // be checked as near the present.
  EXPECT_NEAR(std::stod(match[1]), now_seconds(), 5.0);
}

// Each test gets its own folder, bus and processes. The bus starts in SetUp; a test then starts
// logind and the helper itself, because some need the helper without logind. Keyboards may be made
// before or after the helper starts.
class InputdProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(devices_);
    bus_address_ = "unix:path=" + (dir_ / "bus").string();
    bus_.start("dbus-daemon",
               {"--session", "--nofork", "--nopidfile", "--address=" + QString::fromStdString(bus_address_)});
    ASSERT_TRUE(bus_.waitForStarted());
    // Started only means that the process runs; its socket file appears later. Waits up to 100 *
    // 20 ms = 2 s.
    for (int i = 0; i < 100 && !fs::exists(dir_ / "bus"); ++i) QThread::msleep(20);
    // The second argument is Qt's name for the connection. The folder's path differs between
    // tests, and TearDown must pass the same name to disconnect.
    control_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
        QString::fromStdString(bus_address_), QString::fromStdString(dir_.path().string())));
    ASSERT_TRUE(control_->isConnected());
  }

  void TearDown() override {
    // The bus goes last, so the helper and logind do not lose it while they are still being
    // stopped.
    stop(helper_);
    stop(logind_);
    // Qt keeps a named connection open on its own, so dropping this handle is not enough and the
    // name is disconnected as well.
    control_.reset();
    QDBusConnection::disconnectFromBus(QString::fromStdString(dir_.path().string()));
    stop(bus_);
  }

  static void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    // A process that ignores the polite request for 5 s is killed, so it cannot hang the run or
    // outlive its test.
    if (!process.waitForFinished(5000)) process.kill();
    process.waitForFinished(5000);
  }

  // The stand-in logind, with seat0's active session belonging to `uid`.
  void start_logind(uid_t uid = ::getuid()) {
    auto env = QProcessEnvironment::systemEnvironment();
    // Points the system bus at the test's own one, so the mock never registers on the machine's
    // real bus.
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString(bus_address_));
    logind_.setProcessEnvironment(env);
    logind_.start("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", "logind"});
    ASSERT_TRUE(logind_.waitForStarted());
    // Polls for up to 250 * 20 ms = 5 s until the mock has taken its name, since calls sent
    // earlier would find no service.
    for (int i = 0; i < 250 && !control_->interface()->isServiceRegistered("org.freedesktop.login1"); ++i)
      QThread::msleep(20);
    ASSERT_TRUE(control_->interface()->isServiceRegistered("org.freedesktop.login1"))
        << logind_.readAllStandardError().toStdString();
    add_session("c1", uid);
  }

  void add_session(const QString& id, uid_t uid) {
    auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                               "org.freedesktop.DBus.Mock", "AddSession");
    // Session id, seat, user id, user name and the active flag. The user id must go out as an
    // unsigned D-Bus integer, hence the cast.
    call << id << QString("seat0") << static_cast<uint>(uid) << QString("user%1").arg(uid) << true;
    auto reply = control_->call(call);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }

  void set_session(const QString& property, bool value) {
    // The path is that of session c1, the one start_logind adds, so start_logind must have run.
    auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1/session/c1",
                                               "org.freedesktop.DBus.Mock", "UpdateProperties");
    // The mock stores the new value and announces it with a PropertiesChanged signal.
    call << QString("org.freedesktop.login1.Session") << QVariantMap{{property, value}};
    auto reply = control_->call(call);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }

  void start_helper() {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString(bus_address_));
    helper_.setProcessEnvironment(env);
    // The helper's error output goes straight to the test's own, where it helps to explain a
    // failure.
    helper_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper_.start(DORLIX_INPUTD_EXE, {"--devices", QString::fromStdString(devices_.string()), "--socket",
                                      QString::fromStdString(socket_.string())});
    ASSERT_TRUE(helper_.waitForStarted());
    // The socket file is the sign that clients can connect; logind is not needed for that.
    for (int i = 0; i < 250 && !fs::exists(socket_); ++i) QThread::msleep(20);
    ASSERT_TRUE(fs::exists(socket_));
  }

  // A served client watching F8.
  std::unique_ptr<Peer> watching_client(const std::string& watch = "watch 66") {
    // Reading the answer to the watch request before returning matters: events written earlier
    // could reach the helper while its list is still empty.
    auto peer = std::make_unique<Peer>(socket_);
    EXPECT_EQ(peer->line(), "hello 1 uinput=off");
    peer->send(watch + "\n");
    EXPECT_EQ(peer->line(), "ok");
    return peer;
  }

  // The folder stands first because the paths below are built from it, and members are destroyed
  // in reverse order, so it is removed last.
  test::TempDir dir_;
  fs::path devices_ = dir_ / "input";
  fs::path socket_ = dir_ / "s";
  std::string bus_address_;
  QProcess bus_;
  QProcess logind_;
  QProcess helper_;
  std::unique_ptr<QDBusConnection> control_;
};

TEST_F(InputdProcess, ForwardsOnlyWatchedPressesWithTheirOwnTimes) {
  FakeKeyboard keyboard(devices_ / "event0");
  start_logind();
  start_helper();
  auto client = watching_client();
  // Only the press and the release of F8 may pass. The scan event carries 66 as its value, not as
  // a key code, and value 2 is autorepeat.
  keyboard.write_events({
      event(EV_KEY, KEY_A, 1, 1700000000, 5),
      event(EV_MSC, MSC_SCAN, 66),
      event(EV_KEY, KEY_F8, 1, 1700000000, 123456),
      event(EV_SYN, SYN_REPORT, 0),
      event(EV_KEY, KEY_F8, 2, 1700000001, 0),
      event(EV_KEY, KEY_A, 0, 1700000001, 5),
      event(EV_KEY, KEY_F9, 1, 1700000001, 6),
      event(EV_KEY, KEY_F8, 0, 1700000002, 123457),
  });
  EXPECT_EQ(client->line(), "key 66 down 1700000000.123456");
  EXPECT_EQ(client->line(), "key 66 up 1700000002.123457");
  // Half a second of quiet shows that nothing else was forwarded.
  EXPECT_EQ(client->line(500), std::nullopt);
}

TEST_F(InputdProcess, StructCutAcrossWritesArrivesWhole) {
  FakeKeyboard keyboard(devices_ / "event0");
  start_logind();
  start_helper();
  auto client = watching_client();
  input_event down = event(EV_KEY, KEY_F8, 1, 1700000100, 7);
  auto bytes = reinterpret_cast<const char*>(&down);
  keyboard.write_bytes(bytes, 10);
  // The pause lets the helper read the ten bytes on their own, so it has to keep them until the
  // rest arrives.
  QThread::msleep(300);
  keyboard.write_bytes(bytes + 10, sizeof down - 10);
  EXPECT_EQ(client->line(), "key 66 down 1700000100.000007");
}

TEST_F(InputdProcess, FollowsKeyboardsComingAndGoing) {
  start_logind();
  start_helper();
  auto client = watching_client();
  // Made after the helper has started, so the helper must notice the new node. An event written
  // before it opens the FIFO waits there, as the test holds the FIFO open.
  FakeKeyboard late(devices_ / "event3");
  late.write_events({event(EV_KEY, KEY_F8, 1, 1700000200, 1)});
  EXPECT_EQ(client->line(), "key 66 down 1700000200.000001");
  // F8 is still down when its keyboard disappears, so the helper has to make up the release or the
  // client would see the key held forever.
  late.unplug();
  expect_release_now(client->line(), KEY_F8);
  // A file that is no keyboard node name is ignored.
  FakeKeyboard other(devices_ / "mouse0");
  other.write_events({event(EV_KEY, KEY_F8, 1)});
  EXPECT_EQ(client->line(500), std::nullopt);
}

TEST_F(InputdProcess, StrangersGetNoByte) {
  start_logind(::getuid() == 0 ? 0 : ::getuid());
  start_helper();
  // The peer another user: served only is the one at the seat.
  if (::getuid() == 0) {
    // The other user must be able to pass through the folder to reach the socket.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    pid_t child = ::fork();
    // The child leaves only through _exit, so it does not run the test program's own cleanup, and
    // its exit code tells the parent which step failed.
    if (child == 0) {
      // The group is changed first, since after giving up root the process may no longer change
      // it.
      if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(10);
      int fd = connect_to(socket_);
      if (fd < 0) ::_exit(11);
      pollfd pfd{fd, POLLIN, 0};
      // A closed connection also makes the socket readable; recv then returns 0, while a greeting
      // would return 1.
      if (::poll(&pfd, 1, 5000) <= 0) ::_exit(12);
      char byte;
      ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 13);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 connect, 12 not closed, 13 got a byte";
  }
  // The seat passes to another user: this one is refused from then on.
  add_session("c2", ::getuid() + 4242);
  QThread::msleep(100);
  Peer peer(socket_);
  ASSERT_TRUE(peer.connected());
  EXPECT_TRUE(peer.closed_silently());
  EXPECT_EQ(peer.received(), 0u);
  // Comes last so that the half that needs no root has already run; the skip only marks the other
  // half as not covered.
  if (::getuid() != 0) GTEST_SKIP() << "a peer of another uid needs root to be made";
}

TEST_F(InputdProcess, ServesNobodyWithoutLogind) {
  start_helper();
  // With no session to compare with, the helper accepts and then closes without a greeting.
  Peer peer(socket_);
  ASSERT_TRUE(peer.connected());
  EXPECT_TRUE(peer.closed_silently());
  EXPECT_EQ(peer.received(), 0u);
}

TEST_F(InputdProcess, InactiveOrLockedSessionReleasesAndSilences) {
  FakeKeyboard keyboard(devices_ / "event0");
  start_logind();
  start_helper();
  auto client = watching_client("watch 66 29");
  // Each property, with the value that takes the seat from its user and the one that gives it back.
  const std::vector<std::tuple<QString, bool, bool>> cases = {{"Active", false, true}, {"LockedHint", true, false}};
  for (const auto& [property, away, back] : cases) {
    SCOPED_TRACE(property.toStdString());
    // F8 stays down while Ctrl is pressed and released, so losing the seat must release F8 alone.
    keyboard.write_events({event(EV_KEY, KEY_F8, 1), event(EV_KEY, KEY_LEFTCTRL, 1), event(EV_KEY, KEY_LEFTCTRL, 0)});
    EXPECT_EQ(client->line(), "key 66 down 1700000000.000000");
    EXPECT_EQ(client->line(), "key 29 down 1700000000.000000");
    EXPECT_EQ(client->line(), "key 29 up 1700000000.000000");
    set_session(property, away);
    expect_release_now(client->line(), KEY_F8);
    EXPECT_EQ(client->line(), "state inactive");
    // Events from the time away must be dropped and not queued: the next line the client gets is
    // the state change.
    keyboard.write_events({event(EV_KEY, KEY_F8, 0), event(EV_KEY, KEY_F8, 1), event(EV_KEY, KEY_LEFTCTRL, 1)});
    EXPECT_EQ(client->line(1500), std::nullopt);
    set_session(property, back);
    EXPECT_EQ(client->line(), "state active");
    // Both keys went down unseen while the session was away, yet their releases are forwarded.
    // They also leave both keys up for the next round.
    keyboard.write_events({event(EV_KEY, KEY_LEFTCTRL, 0), event(EV_KEY, KEY_F8, 0, 1700000009, 9)});
    EXPECT_EQ(client->line(), "key 29 up 1700000000.000000");
    EXPECT_EQ(client->line(), "key 66 up 1700000009.000009");
  }
}

TEST_F(InputdProcess, BadRequestsCloseTheConnection) {
  // Nine codes are one more than a request may hold. The last text is 1048576 bytes without a
  // newline, so the helper must refuse it before any line ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage", "hello\n"},
      {"control byte", std::string("watch 66\x07\n")},
      {"non-ascii", "watch 66 \xd0\xaf\n"},
      {"unknown send", "send ctrl-alt-del\n"},
      {"too many codes", "watch 59 60 61 62 63 64 65 66 67\n"},
      {"megabyte line", std::string(1 << 20, 'w')},
  };
  FakeKeyboard keyboard(devices_ / "event0");
  start_logind();
  start_helper();
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Each case needs a new client, as the one before was closed; being greeted also shows that
    // the helper still serves after a bad request.
    auto client = watching_client();
    client->send_best_effort(text);
    EXPECT_EQ(client->line(), "error bad-request");
    EXPECT_TRUE(client->closed_silently());
  }
  // The next client starts with an empty watch list.
  Peer fresh(socket_);
  EXPECT_EQ(fresh.line(), "hello 1 uinput=off");
  // F8 was watched by the earlier clients, so a list left over from them would show here.
  keyboard.write_events({event(EV_KEY, KEY_F8, 1)});
  EXPECT_EQ(fresh.line(500), std::nullopt);
}

TEST_F(InputdProcess, RefusesTextKeysAndKeepsTheList) {
  FakeKeyboard keyboard(devices_ / "event0");
  start_logind();
  start_helper();
  auto client = watching_client();
  // A refused key or an unavailable send answers with an error but keeps the connection open,
  // unlike a malformed line. 768 is one past KEY_MAX.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"watch 67 30", "error key-not-allowed 30"}, {"watch 57", "error key-not-allowed 57"},
      {"watch 0", "error key-not-allowed 0"},      {"watch 768", "error key-not-allowed 768"},
      {"send paste", "error uinput-off"},          {"send terminal-paste", "error uinput-off"},
      {"send enter", "error uinput-off"},
  };
  for (const auto& [request, answer] : cases) {
    client->send(request + "\n");
    EXPECT_EQ(client->line(), answer) << request;
  }
  // F9 is code 67 from the refused "watch 67 30": it stays silent because one bad code rejects the
  // whole request, and F8 is still watched from before.
  keyboard.write_events({event(EV_KEY, KEY_F9, 1), event(EV_KEY, KEY_F8, 1)});
  EXPECT_EQ(client->line(), "key 66 down 1700000000.000000");
  // Answers keep the order of the requests.
  client->send("watch 67\nwatch 30\nwatch\n");
  EXPECT_EQ(client->line(), "ok");
  EXPECT_EQ(client->line(), "error key-not-allowed 30");
  EXPECT_EQ(client->line(), "ok");
}

TEST_F(InputdProcess, SecondClientIsBusy) {
  FakeKeyboard keyboard(devices_ / "event0");
  start_logind();
  start_helper();
  auto first = watching_client();
  // Only one client is served at a time. The second is told so and closed, and the first keeps
  // receiving.
  Peer second(socket_);
  EXPECT_EQ(second.line(), "error busy");
  EXPECT_TRUE(second.closed_silently());
  keyboard.write_events({event(EV_KEY, KEY_F8, 1)});
  EXPECT_EQ(first->line(), "key 66 down 1700000000.000000");
}

TEST(InputdUnit, SystemdAcceptsTheUnit) {
  if (::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  test::TempDir dir;
  std::string unit = test::read_file(DORLIX_INPUTD_UNIT);
  // verify wants the program the unit starts to exist.
  const std::string installed = "\nExecStart=/usr/lib/dorlix/dorlix-inputd\n";
  auto at = unit.find(installed);
  ASSERT_NE(at, std::string::npos) << "the unit starts the helper without --uinput";
  unit.replace(at, installed.size(), std::string("\nExecStart=") + DORLIX_INPUTD_EXE + "\n");
  for (const char* wanted :
       {"DynamicUser=yes", "SupplementaryGroups=input", "DevicePolicy=closed", "DeviceAllow=char-input r",
        "PrivateNetwork=yes", "ProtectSystem=strict", "RestrictAddressFamilies=AF_UNIX"}) {
    EXPECT_NE(unit.find(wanted), std::string::npos) << wanted;
  }
  test::write_file(dir / "dorlix-inputd.service", unit);
  // popen captures standard output only, so the error output is joined to it.
  std::string command = "systemd-analyze verify --man=no " + (dir / "dorlix-inputd.service").string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[512];
  while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // systemd-analyze may print warnings and still exit with 0, so any message that names the unit
  // fails the test too.
  EXPECT_EQ(output.find("dorlix-inputd.service:"), std::string::npos) << output;
}

}  // namespace
}  // namespace dorlix::inputd
