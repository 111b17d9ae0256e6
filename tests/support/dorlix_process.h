#pragma once

#include "support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace dorlix::test {

// A loopback TCP port that nothing listens on at the moment of asking.
int free_loopback_port();

// Points `env` at the runtime folder `dir` (made here, mode 0700, when missing), where the program
// keeps its lock and command socket, unless the caller already chose a folder other than the one
// this test program runs with (a session of another user). Session sockets named relative to the
// folder it replaces (WAYLAND_DISPLAY, the sound server, the session bus) stay reachable.
void isolate_runtime_dir(QProcessEnvironment& env, const std::filesystem::path& dir);
// One runtime folder for the whole test program, removed when it ends: starts of the same test
// program stand for starts of the same user, as their shared singleton port always did.
const std::filesystem::path& shared_runtime_dir();

// How one dorlix process is started.
struct DorlixLaunch {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Left open, the test can type into the console prompts.
  bool keep_stdin = false;
  QProcess::ProcessChannelMode channels = QProcess::SeparateChannels;
};

// Real dorlix processes on one data folder, one runtime folder and a singleton port of the
// test's own, as repeated starts of the same user would be. With `user` set (the test runs as
// root), they run as that user through runuser, and both folders are given to them; another
// user never reaches this one's display or session bus, so those are left out. Whatever still
// runs when the object goes is resumed (a test may have stopped it) and killed.
class DorlixProcesses {
 public:
  DorlixProcesses(std::filesystem::path executable, std::filesystem::path data_dir, std::string user = {});
  ~DorlixProcesses();
  DorlixProcesses(const DorlixProcesses&) = delete;
  DorlixProcesses& operator=(const DorlixProcesses&) = delete;

  // Starts without waiting for the start. An `env` without GROQ_API_KEY gets a made-up one, so
  // the start never stops at the first-run window.
  QProcess* launch(DorlixLaunch how = {});

  // Ready once the process logged the end of its start-up; false when it ended or time ran out.
  bool wait_ready(QProcess* process, int timeout_ms = 30000) const;
  // The dorlix process itself (runuser's child when started as another user); 0 when unknown.
  pid_t pid(QProcess* process) const;

  std::string log() const;
  std::filesystem::path log_path() const { return data_dir_ / "dorlix.log"; }
  int port() const { return port_; }
  const std::filesystem::path& runtime_dir() const { return runtime_.path(); }

 private:
  std::filesystem::path executable_;
  std::filesystem::path data_dir_;
  std::string user_;
  TempDir runtime_;
  int port_;
  std::vector<QProcess*> processes_;
};

}  // namespace dorlix::test
