// Real dorlix processes against each other: the hand-over, a hung instance, strangers on the
// socket, an older version on the old port, two users on one machine, key commands.
#include "app/singleton.h"

#include "core/config.h"
#include "core/json.h"
#include "socket_peers.h"
#include "support/dorlix_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

using dorlix::test::connect_unix;
using dorlix::test::DorlixProcesses;
using dorlix::test::listen_loopback;
using dorlix::test::read_all;
using dorlix::test::read_file;
using dorlix::test::TempDir;

namespace {

// Two real dorlix processes against each other, on a runtime folder and an old-style port of
// the test's own, sharing one data folder as two starts of the same user would.
class SingletonProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "needs the sound rig (scripts/rig-up): start-up checks the microphone";
  }

  QProcess* launch(QProcessEnvironment env = QProcessEnvironment::systemEnvironment(), bool keep_stdin = false) {
    QProcess* p = dorlix.launch({.env = env, .keep_stdin = keep_stdin});
    EXPECT_TRUE(p->waitForStarted(5000));
    return p;
  }

  std::string log() { return dorlix.log(); }
  bool wait_ready(QProcess* p) { return dorlix.wait_ready(p); }
  std::filesystem::path socket_path() const { return dorlix.runtime_dir() / "dorlix.sock"; }

  // Connects as this user, sends the bytes and closes.
  bool send(const std::string& bytes) {
    const int fd = connect_unix(socket_path());
    if (fd < 0) return false;
    const bool sent = bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    ::close(fd);
    return sent;
  }

  TempDir data;
  DorlixProcesses dorlix{DORLIX_EXE, data.path()};
};

}  // namespace

TEST_F(SingletonProcesses, SecondLaunchMakesTheFirstLeaveAndTakesTheLock) {
  QProcess* first = launch();
  ASSERT_TRUE(wait_ready(first)) << log();
  const std::string banner =
      "INFO  dorlix    | === Dorlix 1.6.1 старт (pid=" + std::to_string(first->processId()) + ", Linux ";
  EXPECT_NE(log().find(banner), std::string::npos) << log();
  EXPECT_NE(log().find(", log=" + (data / "dorlix.log").string() + ") ===\n"), std::string::npos);

  QProcess* second = launch();
  QElapsedTimer timer;
  timer.start();
  ASSERT_TRUE(first->waitForFinished(10000));
  const auto first_gone_ms = timer.elapsed();
  EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first->exitCode(), 0);
  ASSERT_TRUE(wait_ready(second)) << log();
  EXPECT_EQ(second->state(), QProcess::Running);
  RecordProperty("first_gone_ms", static_cast<int>(first_gone_ms));
  const std::string text = log();
  EXPECT_NE(text.find("INFO  dorlix    | singleton: порт зайнятий, прошу попередній інстанс вийти"), std::string::npos);
  EXPECT_NE(text.find("INFO  dorlix    | singleton: сигнал від нового інстансу, виходжу"), std::string::npos);
  EXPECT_NE(text.find("INFO  dorlix    | singleton: попередній інстанс вийшов, взяв порт"), std::string::npos);
}

TEST_F(SingletonProcesses, HungFirstInstanceMakesTheSecondGiveUpAfterFiveSeconds) {
  QProcess* first = launch();
  ASSERT_TRUE(wait_ready(first)) << log();
  ::kill(static_cast<pid_t>(first->processId()), SIGSTOP);
  QProcess* second = launch();
  QElapsedTimer timer;
  timer.start();
  ASSERT_TRUE(second->waitForFinished(20000));
  const auto elapsed = timer.elapsed();
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_GE(elapsed, 5000);
  EXPECT_LT(elapsed, 12000);
  EXPECT_NE(QString::fromUtf8(second->readAllStandardOutput())
                .indexOf("[!] Dorlix вже запущений — використай іконку в треї."),
            -1);
  EXPECT_NE(log().find("ERROR dorlix    | singleton: попередній інстанс не звільнив порт за 5с"), std::string::npos);
  EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(SingletonProcesses, StrangersOnTheSocketAreIgnored) {
  QProcess* first = launch();
  ASSERT_TRUE(wait_ready(first)) << log();
  // A peer that connects, stays and says nothing is given 2 s, then dropped.
  const int silent = connect_unix(socket_path());
  ASSERT_GE(silent, 0);
  QElapsedTimer held;
  held.start();
  EXPECT_EQ(read_all(silent, 6000), "\n") << "the listener never let the silent peer go";
  ::close(silent);
  EXPECT_GE(held.elapsed(), 1500);
  EXPECT_LT(held.elapsed(), 5000);
  ASSERT_TRUE(send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(send("DORLIX-SINGLETON-v1"));
  QThread::msleep(1000);
  EXPECT_EQ(first->state(), QProcess::Running);
  EXPECT_NE(log().find("DEBUG dorlix    | singleton: чужий конект без вітання — ігнорую"), std::string::npos);
  // The listener still answers the real hello afterwards.
  ASSERT_TRUE(send("DORLIX-SINGLETON-v1\n"));
  ASSERT_TRUE(first->waitForFinished(5000));
  EXPECT_EQ(first->exitCode(), 0);
}

TEST_F(SingletonProcesses, NothingListensOnTcpAndAnOlderVersionOnThePortIsAskedToLeave) {
  // The test stands in for an older Dorlix of this user on the old-style port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(dorlix.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  QProcess* p = launch();
  pollfd poll_fd{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&poll_fd, 1, 30000), 1) << log();
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_EQ(read_all(conn, 2000), std::string(dorlix::SINGLETON_HELLO));
  ::close(conn);
  ::close(listener);
  ASSERT_TRUE(wait_ready(p)) << log();
  EXPECT_EQ(p->state(), QProcess::Running);
  // The lock is the socket alone: the port that older versions held stays free.
  EXPECT_TRUE(dorlix::loopback_listener_uids(read_file("/proc/net/tcp"), dorlix.port()).empty());
}

TEST_F(SingletonProcesses, TwoUsersKeepTheirOwnInstanceAndOnlyTheSameUserTakesOver) {
  if (::getuid() != 0 || !::getpwnam("dorlixrig")) GTEST_SKIP() << "needs root and the rig's user dorlixrig";
  TempDir their_data;
  DorlixProcesses theirs{DORLIX_EXE, their_data.path(), "dorlixrig"};
  QProcess* mine = launch();
  ASSERT_TRUE(wait_ready(mine)) << log();
  QProcess* their_first = theirs.launch();
  ASSERT_TRUE(their_first->waitForStarted(5000));
  ASSERT_TRUE(theirs.wait_ready(their_first))
      << theirs.log() << QString::fromUtf8(their_first->readAllStandardOutput()).toStdString();
  QThread::msleep(500);
  EXPECT_EQ(mine->state(), QProcess::Running);
  EXPECT_EQ(theirs.log().find("порт зайнятий"), std::string::npos) << "the other user's start found a lock";
  EXPECT_EQ(log().find("сигнал від нового інстансу"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat((theirs.runtime_dir() / "dorlix.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam("dorlixrig")->pw_uid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start of the same user still takes over, from that user's instance alone.
  QProcess* mine_again = launch();
  ASSERT_TRUE(mine->waitForFinished(10000));
  EXPECT_EQ(mine->exitCode(), 0);
  ASSERT_TRUE(wait_ready(mine_again)) << log();
  EXPECT_EQ(their_first->state(), QProcess::Running);
  EXPECT_EQ(theirs.log().find("сигнал від нового інстансу"), std::string::npos);
}

TEST_F(SingletonProcesses, AKeyCommandIsAnsweredByTheRunningInstance) {
  auto key_command = [&] {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dorlix.runtime_dir().string()));
    p.setProcessEnvironment(env);
    p.start(DORLIX_EXE, {"--key", "down", "f8"});
    EXPECT_TRUE(p.waitForFinished(10000));
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardError()).toStdString());
  };
  const auto [code_alone, err_alone] = key_command();
  EXPECT_EQ(code_alone, 1);
  EXPECT_EQ(err_alone, "Dorlix не запущений.\n");

  QProcess* p = launch();
  ASSERT_TRUE(wait_ready(p)) << log();
  // Taken when a back-end listens for keys from the desktop (Sway, Hyprland); refused with its
  // own line otherwise. Either way the running program answered.
  const auto [code, err] = key_command();
  if (code == 0) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "Dorlix запущений, але зараз не приймає клавіші від робочого столу.\n");
  }
  EXPECT_EQ(p->state(), QProcess::Running);
}

TEST_F(SingletonProcesses, MissingMicrophoneEndsStartUpWithCodeOne) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("PULSE_SERVER", QString::fromStdString("unix:" + (data / "no-such-server").string()));
  QProcess* p = launch(env);
  ASSERT_TRUE(p->waitForFinished(30000));
  EXPECT_EQ(p->exitCode(), 1);
  const QString out = QString::fromUtf8(p->readAllStandardOutput());
  EXPECT_TRUE(out.contains("[!] Проблема з мікрофоном: ")) << out.toStdString();
  EXPECT_TRUE(out.contains("Enter щоб вийти...")) << out.toStdString();
  EXPECT_EQ(log().find("start-up complete"), std::string::npos);
}

TEST_F(SingletonProcesses, FirstStartWritesAFullConfig) {
  QProcess* p = launch();
  ASSERT_TRUE(wait_ready(p)) << log();
  auto cfg = dorlix::Json::parse(read_file(data / "config.json"));
  EXPECT_EQ(cfg.size(), dorlix::DEFAULT_CONFIG.size());
  EXPECT_EQ(cfg.begin().key(), "hotkey");
}

// A first start without any key: the first-run window opens; closing it leads to the console,
// where a typed key is saved and an empty answer ends the program with status 1. The process
// gets a session bus without a keyring, so keys other tests stored there cannot answer for it.
TEST_F(SingletonProcesses, ClosedFirstRunWindowFallsBackToTheConsole) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "key typed" : "nothing typed");
    std::filesystem::remove_all(data / "config.json");
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("GROQ_API_KEY", "");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QString::fromStdString((data / "no-bus").string()));
    QProcess* p = launch(env, true);
    const std::string pid = std::to_string(p->processId());
    // The window is the program's only one at this point. A key that arrives before Qt has taken
    // the focus is dropped, as a person's would be, so Escape goes again until the window is gone.
    const auto window_shown = [] {
      QProcess search;
      search.start("xdotool", {"search", "--onlyvisible", "--name", "^Dorlix"});
      search.waitForFinished(5000);
      return search.exitCode() == 0;
    };
    bool closed = false;
    QElapsedTimer since_start;
    since_start.start();
    while (!closed && since_start.elapsed() < 30000) {
      QProcess close;
      close.start("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Dorlix", "windowfocus", "--sync", "%1",
                              "key", "Escape"});
      if (!close.waitForFinished(5000)) {
        close.kill();
        close.waitForFinished(1000);
      }
      QElapsedTimer since_key;
      since_key.start();
      while (!(closed = !window_shown()) && since_key.elapsed() < 1500) QThread::msleep(100);
    }
    ASSERT_TRUE(closed) << "the first-run window never closed on Escape";
    if (typed) {
      p->write(" gsk_from_console \n");
      p->waitForBytesWritten(5000);
      p->closeWriteChannel();
      ASSERT_TRUE(wait_ready(p)) << log();
      while (p->waitForReadyRead(500)) {
      }
      const std::string out = QString::fromUtf8(p->readAllStandardOutput()).toStdString();
      EXPECT_NE(out.find("Groq API key: "), std::string::npos) << out;
      EXPECT_NE(out.find("[+] Ключ збережено в "), std::string::npos) << out;
      auto cfg = dorlix::Json::parse(read_file(data / "config.json"));
      EXPECT_EQ(cfg["groq_api_key"], "gsk_from_console") << "no credential store: the key stays in the file";
      EXPECT_EQ(cfg["engine"], "groq");
      p->kill();
      p->waitForFinished(5000);
    } else {
      p->closeWriteChannel();
      ASSERT_TRUE(p->waitForFinished(20000));
      EXPECT_EQ(p->exitCode(), 1);
      const std::string out = QString::fromUtf8(p->readAllStandardOutput()).toStdString();
      EXPECT_NE(out.find("[!] Без ключа працювати не можу. Вихід."), std::string::npos) << out;
      EXPECT_EQ(log().find("start-up complete (pid=" + pid + ")"), std::string::npos);
    }
  }
}
