#pragma once

#include "core/json.h"
#include "platform/key_listener.h"
#include "support/temp_dir.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dorlix::test {

// Polls `ready` every 20 ms until it holds or `timeout_ms` passes.
inline bool eventually(const std::function<bool()>& ready, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A session bus of the test's own (dbus-daemon) with tests/support/portal_mock.py serving the
// desktop portal on it, scripted by `config` (see the mock's description). Nothing touches the
// rig's bus, so these tests need no lock.
class PrivatePortal {
 public:
  explicit PrivatePortal(const Json& config = Json::object(), bool with_portal = true) {
    const std::string socket = (dir_ / "bus").string();
    address_ = "unix:path=" + socket;
    daemon_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, "dbus.log");
    if (!eventually([&] { return std::filesystem::exists(socket); }))
      throw std::runtime_error("the private bus did not start: " + read_file(dir_ / "dbus.log"));
    if (with_portal) start_portal(config);
    control_ = QDBusConnection::connectToBus(QString::fromStdString(address_), control_name());
  }
  ~PrivatePortal() {
    control_ = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(control_name());
    stop_portal();
    stop(daemon_);
  }
  PrivatePortal(const PrivatePortal&) = delete;
  PrivatePortal& operator=(const PrivatePortal&) = delete;

  const std::string& address() const { return address_; }

  void start_portal(const Json& config) {
    portal_ = spawn({"/usr/bin/python3", DORLIX_PORTAL_MOCK, "--address", address_, "--config", dump_json(config)},
                    "portal.log");
    if (!eventually([&] { return read_file(dir_ / "portal.log").find("ready") != std::string::npos; }, 10000))
      throw std::runtime_error("the portal mock did not start: " + read_file(dir_ / "portal.log"));
  }
  // Ends the portal process, as a crash of xdg-desktop-portal would.
  void stop_portal() { stop(portal_); }

  // Every call the portal received, in order: [{"call": "GlobalShortcuts.CreateSession", ...}].
  Json calls() { return Json::parse(control("Calls").arguments().value(0).toString().toStdString()); }
  // The calls named `name`.
  std::vector<Json> calls_of(const std::string& name) {
    std::vector<Json> out;
    for (const Json& call : calls()) {
      if (call["call"] == name) out.push_back(call);
    }
    return out;
  }
  Json sessions() { return Json::parse(control("Sessions").arguments().value(0).toString().toStdString()); }
  void configure(const Json& config) { control("Configure", {QString::fromStdString(dump_json(config))}); }
  void activated(const std::string& session, const std::string& id, qulonglong timestamp) {
    control("EmitActivated", {QVariant::fromValue(QDBusObjectPath(QString::fromStdString(session))),
                              QString::fromStdString(id), timestamp});
  }
  void deactivated(const std::string& session, const std::string& id, qulonglong timestamp) {
    control("EmitDeactivated", {QVariant::fromValue(QDBusObjectPath(QString::fromStdString(session))),
                                QString::fromStdString(id), timestamp});
  }
  // The desktop ends a session: Closed is emitted on it.
  void close_session(const std::string& session) {
    control("CloseSession", {QVariant::fromValue(QDBusObjectPath(QString::fromStdString(session)))});
  }
  std::string portal_log() { return read_file(dir_ / "portal.log"); }

  // A program pastes from the session's offer as `mime_type`; with `read` false it never reads.
  // The transfer's serial.
  uint transfer(const std::string& session, const std::string& mime_type, bool read = true) {
    return control("Transfer", {QVariant::fromValue(QDBusObjectPath(QString::fromStdString(session))),
                                QString::fromStdString(mime_type), read})
        .arguments()
        .value(0)
        .toUInt();
  }
  // What a transfer got so far: {"written": SelectionWrite came, "data": hex bytes, "eof": the
  // writer closed its end, "done": SelectionWriteDone's success or null}.
  Json transferred(uint serial) {
    return Json::parse(control("Transferred", {serial}).arguments().value(0).toString().toStdString());
  }
  // The pasting program quits: the pipe's reading end closes.
  void hang_up(uint serial) { control("HangUp", {serial}); }
  // Another program (false) or the session itself (true) owns the clipboard now.
  void owner_changed(const std::string& session, bool session_is_owner) {
    control("OwnerChanged", {QVariant::fromValue(QDBusObjectPath(QString::fromStdString(session))), session_is_owner});
  }

 private:
  QString control_name() const { return QString::fromStdString("portal-test-control:" + address_); }

  QDBusMessage control(const QString& method, const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/dorlix/PortalMock",
                                                          "org.dorlix.PortalMock", method);
    message.setArguments(args);
    QDBusMessage reply = control_.call(message, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage)
      throw std::runtime_error("portal mock: " + method.toStdString() + ": " + reply.errorMessage().toStdString() +
                               "\n" + portal_log());
    return reply;
  }

  pid_t spawn(std::vector<std::string> args, const std::string& log_name) {
    const std::string log = (dir_ / log_name).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("cannot start " + args.front());
    return pid;
  }

  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  TempDir dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t portal_ = -1;
  QDBusConnection control_{QString()};
};

// Keys a listener reported, from whichever thread it reports on.
class KeyRecorder {
 public:
  PlatformKeyListener::Callback callback() {
    return [this](const ListenerKey& key, KeyAction action) {
      std::lock_guard lock(mutex_);
      events_.push_back((action == KeyAction::down ? "down " : "up ") + key.name);
      changed_.notify_all();
    };
  }
  std::function<void(const std::string&)> lost_callback() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex_);
      lost_.push_back(reason);
      changed_.notify_all();
    };
  }
  // Waits until `count` events came, then gives them all.
  std::vector<std::string> wait_events(std::size_t count, int timeout_ms = 5000) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> wait_lost(int timeout_ms = 5000) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !lost_.empty(); });
    return lost_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> lost_;
};

}  // namespace dorlix::test
