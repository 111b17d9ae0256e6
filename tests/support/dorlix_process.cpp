#include "support/dorlix_process.h"

#include "support/temp_dir.h"

#include <QElapsedTimer>
#include <QThread>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dorlix::test {

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

DorlixProcesses::DorlixProcesses(std::filesystem::path executable, std::filesystem::path data_dir)
    : executable_(std::move(executable)), data_dir_(std::move(data_dir)), port_(free_loopback_port()) {}

DorlixProcesses::~DorlixProcesses() {
  for (QProcess* p : processes_) {
    if (p->state() != QProcess::NotRunning) {
      // A stopped process never handles the kill.
      ::kill(static_cast<pid_t>(p->processId()), SIGCONT);
      p->kill();
      p->waitForFinished(5000);
    }
    delete p;
  }
}

QProcess* DorlixProcesses::launch(DorlixLaunch how) {
  auto* p = new QProcess();
  processes_.push_back(p);
  how.env.insert("DORLIX_DATA_DIR", QString::fromStdString(data_dir_.string()));
  how.env.insert("DORLIX_SINGLETON_PORT", QString::number(port_));
  if (!how.env.contains("GROQ_API_KEY")) how.env.insert("GROQ_API_KEY", "gsk_dorlix_process_test");
  p->setProcessEnvironment(how.env);
  p->setProcessChannelMode(how.channels);
  p->setProgram(QString::fromStdString(executable_.string()));
  p->start();
  if (!how.keep_stdin) p->closeWriteChannel();
  return p;
}

bool DorlixProcesses::wait_ready(QProcess* process, int timeout_ms) const {
  const std::string marker = "start-up complete (pid=" + std::to_string(process->processId()) + ")";
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < timeout_ms) {
    if (log().find(marker) != std::string::npos) return true;
    if (process->state() == QProcess::NotRunning) return false;
    QThread::msleep(20);
  }
  return false;
}

std::string DorlixProcesses::log() const { return read_file(log_path()); }

}  // namespace dorlix::test
