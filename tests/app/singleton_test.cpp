#include "app/singleton.h"

#include "core/config.h"
#include "core/json.h"
#include "support/dorlix_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QThread>

#include <filesystem>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

using dorlix::test::DorlixProcesses;
using dorlix::test::read_file;
using dorlix::test::TempDir;

TEST(SingletonHello, OnlyTheExactTwentyBytesCount) {
  struct Case {
    const char* name;
    std::string sent;
    bool hello;
  };
  const Case cases[] = {
      {"hello", "DORLIX-SINGLETON-v1\n", true},
      {"nothing", "", false},
      {"no line feed", "DORLIX-SINGLETON-v1", false},
      {"garbage", "GET / HTTP/1.1\r\n\r\n", false},
      {"older hello", "DORLIX-SINGLETON-v0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::write(pair[1], c.sent.data(), c.sent.size()), (ssize_t)c.sent.size());
    }
    ::close(pair[1]);
    EXPECT_EQ(dorlix::read_hello(pair[0]), c.hello);
    ::close(pair[0]);
  }
}

namespace {

// Two real dorlix processes against each other, on a port of the test's own, sharing one data
// folder as two starts of the same user would.
class SingletonProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the sound rig (scripts/rig-up): start-up checks the microphone";
  }

  QProcess* launch(QProcessEnvironment env = QProcessEnvironment::systemEnvironment(), bool keep_stdin = false) {
    QProcess* p = dorlix.launch({.env = env, .keep_stdin = keep_stdin});
    EXPECT_TRUE(p->waitForStarted(5000));
    return p;
  }

  std::string log() { return dorlix.log(); }
  bool wait_ready(QProcess* p) { return dorlix.wait_ready(p); }

  bool send(const QByteArray& bytes) {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", static_cast<quint16>(dorlix.port()));
    if (!socket.waitForConnected(2000)) return false;
    if (!bytes.isEmpty()) {
      socket.write(bytes);
      socket.waitForBytesWritten(2000);
    }
    return true;
  }

  TempDir data;
  DorlixProcesses dorlix{DORLIX_EXE, data.path()};
};

}  // namespace

TEST_F(SingletonProcesses, SecondLaunchMakesTheFirstLeaveAndTakesThePort) {
  QProcess* first = launch();
  ASSERT_TRUE(wait_ready(first)) << log();
  const std::string banner = "INFO  dorlix    | === Dorlix 1.6.1 старт (pid=" + std::to_string(first->processId()) + ", Linux ";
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

TEST_F(SingletonProcesses, StrangersOnThePortAreIgnored) {
  QProcess* first = launch();
  ASSERT_TRUE(wait_ready(first)) << log();
  // A stranger that connects, stays and says nothing is given 2 s, then dropped.
  QTcpSocket silent;
  silent.connectToHost("127.0.0.1", static_cast<quint16>(dorlix.port()));
  ASSERT_TRUE(silent.waitForConnected(2000));
  QElapsedTimer held;
  held.start();
  ASSERT_TRUE(silent.waitForDisconnected(6000)) << "the listener never let the silent stranger go";
  EXPECT_GE(held.elapsed(), 1500);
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
