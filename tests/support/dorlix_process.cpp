/*
 * Starts the real program for tests and keeps it apart from the session of whoever runs them.
 * launch() prepares an environment with the shared data folder, runtime folder and port, then
 * starts the program directly or through runuser. wait_ready() polls the program's log for the
 * line that carries the process id found by pid(), and the destructor uses the same lookup to kill
 * what still runs.
 */
#include "support/dorlix_process.h"

#include <QElapsedTimer>
#include <QThread>

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace dorlix::test {

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which makes bind() pick a free one; getsockname() then reads back which
  // it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

void move_runtime_dir(QProcessEnvironment& env, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // The old folder is read before it is replaced at the end, because the addresses below are built
  // from it.
  const QString old = env.value("XDG_RUNTIME_DIR");
  if (!old.isEmpty()) {
    const std::filesystem::path old_dir = old.toStdString();
    const QString wayland = env.value("WAYLAND_DISPLAY");
    // A bare name is looked up in the runtime folder, so "wayland-0" becomes
    // "/run/user/1000/wayland-0" when that was the old folder. An absolute path works as it is.
    if (!wayland.isEmpty() && !wayland.startsWith('/')) env.insert("WAYLAND_DISPLAY", old + "/" + wayland);
    // Without PULSE_SERVER clients look in the runtime folder, so the old socket is named
    // outright, provided it exists. The session bus below is treated alike.
    if (!env.contains("PULSE_SERVER") && std::filesystem::exists(old_dir / "pulse/native")) {
      env.insert("PULSE_SERVER", "unix:" + old + "/pulse/native");
    }
    if (!env.contains("DBUS_SESSION_BUS_ADDRESS") && std::filesystem::exists(old_dir / "bus")) {
      env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + old + "/bus");
    }
  }
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.string()));
}

}  // namespace

void isolate_runtime_dir(QProcessEnvironment& env, const std::filesystem::path& dir) {
  const char* inherited = std::getenv("XDG_RUNTIME_DIR");
  const QString chosen = env.value("XDG_RUNTIME_DIR");
  // A folder counts as the caller's choice when it differs from the one this process inherited; an
  // equal or empty value is replaced.
  if (!chosen.isEmpty() && chosen != QString::fromLocal8Bit(inherited ? inherited : "")) return;
  move_runtime_dir(env, dir);
}

const std::filesystem::path& shared_runtime_dir() {
  static const TempDir dir;
  return dir.path();
}

DorlixProcesses::DorlixProcesses(std::filesystem::path executable, std::filesystem::path data_dir, std::string user)
    : executable_(std::move(executable)),
      data_dir_(std::move(data_dir)),
      user_(std::move(user)),
      port_(free_loopback_port()) {
  if (user_.empty()) return;
  const passwd* pw = ::getpwnam(user_.c_str());
  if (!pw) throw std::runtime_error("no such user: " + user_);
  // Just the two folders change owner; files already inside them keep theirs.
  for (const auto& dir : {data_dir_, runtime_.path()}) {
    if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed: " + dir.string());
  }
}

DorlixProcesses::~DorlixProcesses() {
  for (QProcess* p : processes_) {
    if (p->state() != QProcess::NotRunning) {
      // A stopped process never handles the kill; runuser does not pass a kill on to its child.
      for (pid_t id : {pid(p), static_cast<pid_t>(p->processId())}) {
        // kill() takes 0 and negative ids as process groups, and 0 would hit the test program
        // itself. Both ids are collected before the first signal, since the child can no longer be
        // found through runuser once that is dead.
        if (id <= 0) continue;
        ::kill(id, SIGCONT);
        ::kill(id, SIGKILL);
      }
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
  move_runtime_dir(how.env, runtime_.path());
  if (!how.env.contains("GROQ_API_KEY")) how.env.insert("GROQ_API_KEY", "gsk_dorlix_process_test");
  if (!user_.empty()) {
    how.env.remove("DISPLAY");
    how.env.remove("WAYLAND_DISPLAY");
    // This replaces the bus address that move_runtime_dir() may have taken from the session of the
    // user running the test.
    how.env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString("unix:path=" + (data_dir_ / "no-bus").string()));
  }
  p->setProcessEnvironment(how.env);
  p->setProcessChannelMode(how.channels);
  if (user_.empty()) {
    p->setProgram(QString::fromStdString(executable_.string()));
  } else {
    p->setProgram("runuser");
    p->setArguments({"-u", QString::fromStdString(user_), "--", QString::fromStdString(executable_.string())});
  }
  p->start();
  // The program then reads end of file on its input, so a console prompt cannot wait forever.
  if (!how.keep_stdin) p->closeWriteChannel();
  return p;
}

pid_t DorlixProcesses::pid(QProcess* process) const {
  const auto own = static_cast<pid_t>(process->processId());
  if (user_.empty() || own <= 0) return own;
  // runuser stays as the parent of the program it started.
  std::ifstream children("/proc/" + std::to_string(own) + "/task/" + std::to_string(own) + "/children");
  pid_t child = 0;
  return children >> child ? child : 0;
}

bool DorlixProcesses::wait_ready(QProcess* process, int timeout_ms) const {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < timeout_ms) {
    // Looked up again in each round, because runuser's child may not exist yet at first. Processes
    // on one data folder share the log, so the id tells their lines apart, and the closing bracket
    // keeps 432 from matching 4321.
    const pid_t id = pid(process);
    if (id > 0 && log().find("start-up complete (pid=" + std::to_string(id) + ")") != std::string::npos) return true;
    if (process->state() == QProcess::NotRunning) return false;
    QThread::msleep(20);
  }
  return false;
}

std::string DorlixProcesses::log() const { return read_file(log_path()); }

}  // namespace dorlix::test
