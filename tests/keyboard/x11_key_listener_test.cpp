#include "keyboard/hotkey_listener.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace dorlix {
namespace {

// An X server of the test's own, so that keys typed here never reach another test's display.
class Xvfb {
 public:
  // A free display number of our own choosing, or the given one (to bring a display back). Letting
  // Xvfb pick (-displayfd) takes the lowest number without a lock file, which may still have a
  // stale socket that no client can reach. Numbers from 400 up, so that they never meet the
  // 300s that the display-gone test frees and takes back.
  bool start(std::optional<int> display = std::nullopt) {
    if (!display) {
      int n = 400 + static_cast<int>(::getpid() % 400);
      for (int tries = 0; tries < 400; ++tries, n = 400 + (n - 399) % 400) {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
            std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
          continue;
        }
        if (start(n)) return true;
      }
      return false;
    }
    QStringList args = {QString(":%1").arg(*display), "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start("Xvfb", args);
    if (!process_.waitForStarted(5000)) return false;
    display_ = *display;
    // -noreset: otherwise the server resets when its last client leaves (xdotool below), and a
    // connection made during the reset is refused.
    // The server is up once a client can connect, and it is ours once the lock names our process:
    // two tests racing for one number both reach whichever server won.
    for (int i = 0; i < 100 && process_.state() == QProcess::Running; ++i) {
      if (xdotool({"getmouselocation"})) {
        if (owns_lock()) return true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill();
    return false;
  }
  void kill() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  ~Xvfb() { kill(); }

  int number() const { return display_; }
  bool owns_lock() const {
    std::ifstream lock("/tmp/.X" + std::to_string(display_) + "-lock");
    long long pid = 0;
    return process_.state() == QProcess::Running && (lock >> pid) && pid == process_.processId();
  }
  std::string name() const { return ":" + std::to_string(display_); }
  bool xdotool(const QStringList& args) const {
    QProcess tool;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(name()));
    tool.setProcessEnvironment(env);
    tool.start("xdotool", args);
    return tool.waitForFinished(5000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
  }

 private:
  QProcess process_;
  int display_ = 0;
};

// Points this process's Xlib at a display and puts the old value back afterwards.
class DisplayVariable {
 public:
  explicit DisplayVariable(const std::string& value) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    ::setenv("DISPLAY", value.c_str(), 1);
  }
  ~DisplayVariable() {
    if (old_) {
      ::setenv("DISPLAY", old_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> old_;
};

class Received {
 public:
  HotkeyListener::OnEvent callback() {
    return [this](const std::string& name, KeyAction action, std::optional<int>, double) {
      std::lock_guard lock(mutex_);
      events_.push_back(name + (action == KeyAction::down ? " down" : " up"));
      cv_.notify_all();
    };
  }
  // The events once `count` have arrived (or what came within the time-out).
  std::vector<std::string> wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= count; });
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class X11KeyListener : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X11 test rig (DISPLAY unset)";
    if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty()) {
      GTEST_SKIP() << "needs Xvfb and xdotool";
    }
    ASSERT_TRUE(server_.start());
    display_.emplace(server_.name());
  }

  Xvfb server_;
  std::optional<DisplayVariable> display_;
};

TEST_F(X11KeyListener, ReportsNamedKeysOnceAcrossRestarts) {
  Received received;
  HotkeyListener listener(received.callback());
  for (int round = 0; round < 2; ++round) {
    listener.start();  // the second round is a reinstall: a fresh connection and thread
    ASSERT_TRUE(listener.running());
    for (const char* key : {"F8", "a", "Control_R"}) {
      ASSERT_TRUE(server_.xdotool({"keydown", key}));
      ASSERT_TRUE(server_.xdotool({"keyup", key}));
    }
    ASSERT_TRUE(server_.xdotool({"key", "F13"}));  // no name: never reported
    // xdotool may add modifier events of its own; the keys typed arrive once each, in order.
    std::vector<std::string> ours;
    for (const auto& event : received.wait(8)) {
      if (event.rfind("left ", 0) != 0) ours.push_back(event);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"f8 down", "f8 up", "a down", "a up", "right ctrl down",
                                              "right ctrl up"}))
        << "round " << round;
    listener.stop();
    EXPECT_FALSE(listener.running());
  }
  ASSERT_TRUE(server_.xdotool({"key", "F8"}));
  EXPECT_TRUE(received.wait(1).empty()) << "a stopped listener reports nothing";
}

TEST_F(X11KeyListener, DisplayGoneEndsThreadAndReinstallBringsItBack) {
  // The display comes back under the same number, so it must be one that no other X server
  // started meanwhile (they take the lowest free number) can grab while it is gone.
  Xvfb server;
  int number = 0;
  for (int candidate = 300; candidate < 400 && !number; ++candidate) {
    if (!std::filesystem::exists("/tmp/.X" + std::to_string(candidate) + "-lock") &&
        !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(candidate)) && server.start(candidate)) {
      number = candidate;
    }
  }
  ASSERT_NE(number, 0);
  display_.reset();
  display_.emplace(server.name());
  Received received;
  HotkeyListener listener(received.callback());
  listener.start();
  server.kill();
  for (int i = 0; i < 100 && listener.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(listener.running()) << "the listener thread ends when its display goes away";

  EXPECT_THROW(listener.start(), std::runtime_error) << "no display to reinstall on";
  EXPECT_FALSE(listener.running());

  Xvfb again;
  ASSERT_TRUE(again.start(number));
  listener.start();
  ASSERT_TRUE(again.xdotool({"key", "F8"}));
  EXPECT_EQ(received.wait(2), (std::vector<std::string>{"f8 down", "f8 up"}));
}

}  // namespace
}  // namespace dorlix
