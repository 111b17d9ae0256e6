#pragma once

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <string>
#include <vector>

namespace dorlix::test {

// A loopback TCP port that nothing listens on at the moment of asking.
int free_loopback_port();

// How one dorlix process is started.
struct DorlixLaunch {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Left open, the test can type into the console prompts.
  bool keep_stdin = false;
  QProcess::ProcessChannelMode channels = QProcess::SeparateChannels;
};

// Real dorlix processes on one data folder and a singleton port of the test's own, as repeated
// starts of the same user would be. Whatever still runs when the object goes is resumed (a test
// may have stopped it) and killed.
class DorlixProcesses {
 public:
  DorlixProcesses(std::filesystem::path executable, std::filesystem::path data_dir);
  ~DorlixProcesses();
  DorlixProcesses(const DorlixProcesses&) = delete;
  DorlixProcesses& operator=(const DorlixProcesses&) = delete;

  // Starts without waiting for the start. An `env` without GROQ_API_KEY gets a made-up one, so
  // the start never stops at the first-run window.
  QProcess* launch(DorlixLaunch how = {});

  // Ready once the process logged the end of its start-up; false when it ended or time ran out.
  bool wait_ready(QProcess* process, int timeout_ms = 30000) const;

  std::string log() const;
  std::filesystem::path log_path() const { return data_dir_ / "dorlix.log"; }
  int port() const { return port_; }

 private:
  std::filesystem::path executable_;
  std::filesystem::path data_dir_;
  int port_;
  std::vector<QProcess*> processes_;
};

}  // namespace dorlix::test
