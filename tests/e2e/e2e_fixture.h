#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <string>

namespace dorlix::test {

// Runs the event loop for about `ms`.
void pump_for(int ms);

// Polls `pred` with the event loop running; its last answer once `timeout_ms` has passed.
template <class Pred>
bool wait_for(Pred pred, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    if (pred()) return true;
    pump_for(50);
  }
  return pred();
}

// Runs a helper program to its end; its standard output.
QString output_of(const QString& program, const QStringList& args);
// The same, for its exit code.
int exit_code_of(const QString& program, const QStringList& args);

// A key pressed and released on the shared display, long enough for a hotkey to see both.
void key(const char* name);

// Speech made once per folder: espeak-ng, resampled to the virtual microphone's format. The raw
// file's path.
std::string speech_raw(const std::filesystem::path& dir);
// Plays a raw file from speech_raw into the rig's virtual microphone, to its end.
void speak(const std::string& raw);

// The program under test: the build's own, or an installed one named by DORLIX_TEST_PROGRAM.
QString program_under_test();

// One dorlix process on a data folder of its own, with its console (stdout and stderr) kept.
// Killed when it goes, if still running.
class RunningDorlix {
 public:
  // Starts the program and waits until its log says start-up is complete; ready() tells.
  // `run_as`: a command that runs the program as another user and then execs it (setpriv ...).
  explicit RunningDorlix(const std::filesystem::path& data_dir,
                         QProcessEnvironment env = QProcessEnvironment::systemEnvironment(), QStringList run_as = {});
  ~RunningDorlix();
  RunningDorlix(const RunningDorlix&) = delete;
  RunningDorlix& operator=(const RunningDorlix&) = delete;

  bool ready() const { return ready_; }
  QProcess& process() { return process_; }
  void kill();

  // Everything printed so far.
  std::string console();
  bool console_has(const std::string& text, int timeout_ms);
  // dorlix.log as it stands.
  std::string log() const;
  bool log_has(const std::string& text, int timeout_ms) const;

 private:
  std::filesystem::path data_dir_;
  QProcess process_;
  std::string console_;
  bool ready_ = false;
};

}  // namespace dorlix::test
