/*
 * Gives the end-to-end tests their common tools: pauses that keep Qt events flowing, blocking runs
 * of outside programs, synthesised speech and a handle on a running dorlix. The constructor of
 * RunningDorlix starts the program and waits until its log reports a complete start-up. Later
 * checks poll that log or the collected console output, and the destructor kills the process so
 * that it does not outlive its owner.
 */
#include "e2e_fixture.h"

#include "support/dorlix_process.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QThread>

#include <cstdlib>
#include <unistd.h>

namespace dorlix::test {

void pump_for(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

namespace {

void run_to_end(QProcess& p, const QString& program, const QStringList& args) {
  p.start(program, args);
  p.waitForFinished(60000);
}

}  // namespace

QString output_of(const QString& program, const QStringList& args) {
  QProcess p;
  run_to_end(p, program, args);
  return QString::fromUtf8(p.readAllStandardOutput());
}

int exit_code_of(const QString& program, const QStringList& args) {
  QProcess p;
  run_to_end(p, program, args);
  return p.exitCode();
}

std::string speech_raw(const std::filesystem::path& dir) {
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.raw";
  // The speech is made once for each folder: later calls find speech.raw and skip both programs.
  if (!std::filesystem::exists(raw)) {
    exit_code_of("espeak-ng",
                 {"-v", "en", "-s", "140", "hello world, this is a dictation test", "-w", QString::fromStdString(wav)});
    exit_code_of("sox", {QString::fromStdString(wav), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                         "-t", "raw", QString::fromStdString(raw)});
  }
  return raw.string();
}

void speak(const std::string& raw) {
  QProcess p;
  p.start("pacat", {"-d", "micfeed", "--rate=16000", "--channels=1", "--format=s16le", QString::fromStdString(raw)});
  // Blocks without handling Qt events until the sound has been played, or for 15 s at most.
  p.waitForFinished(15000);
}

void key(const char* name) {
  output_of("xdotool", {"keydown", name});
  pump_for(80);
  output_of("xdotool", {"keyup", name});
}

QString program_under_test() {
  const char* installed = std::getenv("DORLIX_TEST_PROGRAM");
  // An empty variable counts as unset and leads to the built program.
  return installed && *installed ? QString::fromLocal8Bit(installed) : QString(DORLIX_EXE);
}

RunningDorlix::RunningDorlix(const std::filesystem::path& data_dir, QProcessEnvironment env, QStringList run_as)
    : data_dir_(data_dir) {
  env.insert("DORLIX_DATA_DIR", QString::fromStdString(data_dir.string()));
  // The port is taken from the test's own pid, within 40000 to 59999: pid 123456 gives 43456. Two
  // test programs running side by side thus usually get different ports, while all processes of
  // one test share theirs.
  env.insert("DORLIX_SINGLETON_PORT", QString::number(40000 + (::getpid() % 20000)));
  isolate_runtime_dir(env, shared_runtime_dir());  // the lock and command socket, away from the user's
  process_.setProcessEnvironment(env);
  process_.setProcessChannelMode(QProcess::MergedChannels);
  if (run_as.isEmpty()) {
    process_.start(program_under_test(), {});
  } else {
    process_.start(run_as.front(), run_as.mid(1) << program_under_test());
  }
  process_.closeWriteChannel();
  if (!process_.waitForStarted(5000)) return;
  // The pid tells this start from earlier ones in the same log. With run_as it is the pid of the
  // wrapper, which therefore has to exec the program and not fork it.
  const std::string marker = "start-up complete (pid=" + std::to_string(process_.processId()) + ")";
  ready_ = log_has(marker, 30000);
}

RunningDorlix::~RunningDorlix() { kill(); }

void RunningDorlix::kill() {
  // Makes a second call harmless, as when a test kills the program and the destructor follows.
  if (process_.state() == QProcess::NotRunning) return;
  process_.kill();
  process_.waitForFinished(5000);
}

std::string RunningDorlix::console() {
  // Reading empties the process's buffer, so the text is collected here and earlier lines can
  // still be found.
  console_ += process_.readAllStandardOutput().toStdString();
  return console_;
}

bool RunningDorlix::console_has(const std::string& text, int timeout_ms) {
  return wait_for([&] { return console().find(text) != std::string::npos; }, timeout_ms);
}

std::string RunningDorlix::log() const { return read_file(data_dir_ / "dorlix.log"); }

bool RunningDorlix::log_has(const std::string& text, int timeout_ms) const {
  return wait_for([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

}  // namespace dorlix::test
