#pragma once

#include <QProcess>
#include <QStringList>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

namespace dorlix::test {

// An X server of the test's own, so that keys typed here never reach another test's display.
class Xvfb {
 public:
  // A free display number of our own choosing, or the given one (to bring a display back). Letting
  // Xvfb pick (-displayfd) takes the lowest number without a lock file, which may still have a
  // stale socket that no client can reach. Numbers from 400 up, so that they never meet the
  // 300s that start_returnable frees and takes back.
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
  // For a test that kills the display and brings it back under the same number (start(number())
  // on a second Xvfb): one that no other X server started meanwhile (they take the lowest free
  // number) can grab while it is gone, and that a test in another process is unlikely to try.
  bool start_returnable() {
    for (int i = 0; i < 100; ++i) {
      const int candidate = 300 + static_cast<int>((::getpid() + i) % 100);
      if (!std::filesystem::exists("/tmp/.X" + std::to_string(candidate) + "-lock") &&
          !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(candidate)) && start(candidate)) {
        return true;
      }
    }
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

}  // namespace dorlix::test
