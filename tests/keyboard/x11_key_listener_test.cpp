#include "keyboard/hotkey_listener.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <QStandardPaths>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace dorlix {
namespace {

using test::DisplayVariable;
using test::Xvfb;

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
    EXPECT_EQ(ours,
              (std::vector<std::string>{"f8 down", "f8 up", "a down", "a up", "right ctrl down", "right ctrl up"}))
        << "round " << round;
    listener.stop();
    EXPECT_FALSE(listener.running());
  }
  ASSERT_TRUE(server_.xdotool({"key", "F8"}));
  EXPECT_TRUE(received.wait(1).empty()) << "a stopped listener reports nothing";
}

TEST_F(X11KeyListener, DisplayGoneEndsThreadAndReinstallBringsItBack) {
  Xvfb server;
  ASSERT_TRUE(server.start_returnable());
  const int number = server.number();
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
