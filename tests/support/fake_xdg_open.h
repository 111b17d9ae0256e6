#pragma once

#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dorlix::test {

// An `xdg-open` first on PATH that records what it was asked to open, one argument a line.
// Qt remembers the launcher it found the first time, so there is one per test program: create
// it before anything opens a file.
class FakeXdgOpen {
 public:
  static FakeXdgOpen& instance() {
    static FakeXdgOpen fake;
    return fake;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void clear() const { std::filesystem::remove(log_); }

  // Waits, with the event loop running, until `count` calls have arrived.
  bool wait_for_calls(std::size_t count, int timeout_ms = 5000) const {
    QElapsedTimer timer;
    timer.start();
    while (calls().size() < count) {
      if (timer.elapsed() > timeout_ms) return false;
      QCoreApplication::processEvents();
      QThread::msleep(20);
    }
    return true;
  }

 private:
  FakeXdgOpen() {
    const auto script = dir_ / "xdg-open";
    log_ = dir_ / "calls.txt";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log_.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  TempDir dir_;
  std::filesystem::path log_;
};

}  // namespace dorlix::test
