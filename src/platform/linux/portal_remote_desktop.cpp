#include "core/log.h"
#include "platform/linux/portal_bus.h"
#include "platform/linux/portal_thread.h"

#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace dorlix {
namespace {

constexpr uint32_t DEVICE_KEYBOARD = 1;
constexpr uint32_t PERSIST_UNTIL_REVOKED = 2;
constexpr int KEYSYM_CONTROL_L = 0xffe3;
constexpr int KEYSYM_SHIFT_L = 0xffe1;
constexpr int KEYSYM_V = 0x76;
constexpr int KEYSYM_RETURN = 0xff0d;

// The keysyms of a chord in the order they go down; they come up in reverse.
std::vector<int> chord_keysyms(KeyChord chord) {
  switch (chord) {
    case KeyChord::ctrl_v:
      return {KEYSYM_CONTROL_L, KEYSYM_V};
    case KeyChord::ctrl_shift_v:
      return {KEYSYM_CONTROL_L, KEYSYM_SHIFT_L, KEYSYM_V};
    case KeyChord::enter:
      return {KEYSYM_RETURN};
    case KeyChord::ctrl_enter:
      return {KEYSYM_CONTROL_L, KEYSYM_RETURN};
    case KeyChord::ctrl:
      return {KEYSYM_CONTROL_L};
  }
  return {};
}

// One chord handed from the caller to the portal thread. The caller stops waiting for the
// session after a while; a chord it gave up on must never be typed later, into whatever has the
// focus by then.
class ChordJob {
 public:
  enum class State { waiting = 1, claimed, done, abandoned };

  // Portal thread: false when the caller gave up.
  bool claim() {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return false;
    state_ = State::claimed;
    return true;
  }
  void finish(bool sent) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::abandoned) return;
      state_ = State::done;
      sent_ = sent;
    }
    changed_.notify_all();
  }
  // Caller: waits `open_ms` for the portal thread to take the chord, then `typing_ms` for it to
  // be typed. False, and the chord abandoned, when either runs out.
  bool wait(std::chrono::milliseconds open_ms, std::chrono::milliseconds typing_ms, bool* timed_out) {
    std::unique_lock lock(mutex_);
    *timed_out = false;
    if (!changed_.wait_for(lock, open_ms, [this] { return state_ != State::waiting; }) ||
        !changed_.wait_for(lock, typing_ms, [this] { return state_ == State::done; })) {
      state_ = State::abandoned;
      *timed_out = true;
      return false;
    }
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::waiting;
  bool sent_ = false;
};

// Lives on the thread "portal"; every method runs there.
class RemoteDesktopWorker : public QObject {
  Q_OBJECT
 public:
  explicit RemoteDesktopWorker(RemoteDesktopOptions options) : options_(std::move(options)), idle_(this) {
    idle_.setSingleShot(true);
    connect(&idle_, &QTimer::timeout, this, &RemoteDesktopWorker::on_idle);
  }

  // Connects and checks the portal; the error, or empty.
  std::string begin();
  void prepare();
  void send(KeyChord chord, std::shared_ptr<ChordJob> job);
  void shut_down();

 private Q_SLOTS:
  void on_session_closed(const QDBusMessage& message);
  void on_idle();
  void on_portal_gone();

 private:
  enum class State { closed = 1, opening, open };

  void open();
  void select_devices(const QString& session);
  void start_session(const QString& session);
  void opened(const std::string& error, const QString& session, bool declined);
  void type_chord(KeyChord chord, const std::shared_ptr<ChordJob>& job);
  bool notify(int keysym, bool pressed);
  void drop_session();
  void watch_closed(const QString& session, bool on);

  RemoteDesktopOptions options_;
  std::unique_ptr<PortalBus> bus_;
  uint32_t version_ = 0;
  State state_ = State::closed;
  QString session_;
  bool declined_ = false;
  bool shutting_down_ = false;
  std::vector<std::pair<KeyChord, std::shared_ptr<ChordJob>>> waiting_;
  QTimer idle_;
};

std::string RemoteDesktopWorker::begin() {
  bus_ = std::make_unique<PortalBus>(options_.bus_address);
  if (!bus_->connected()) return "no session bus (" + bus_->connection().lastError().message().toStdString() + ")";
  // Before any other portal call on this connection, or the Registry refuses it.
  bus_->register_app_id(options_.app_id, options_.call_timeout_ms);
  auto* owner_watch =
      new QDBusServiceWatcher(PORTAL_SERVICE, bus_->connection(), QDBusServiceWatcher::WatchForUnregistration, this);
  connect(owner_watch, &QDBusServiceWatcher::serviceUnregistered, this, &RemoteDesktopWorker::on_portal_gone);
  version_ = bus_->version(REMOTE_DESKTOP, options_.call_timeout_ms);
  if (version_ == 0) return "the desktop portal offers no RemoteDesktop";
  logger(LOG_REC)->info("portal: RemoteDesktop version {}", version_);
  return {};
}

void RemoteDesktopWorker::prepare() {
  if (declined_ || shutting_down_) return;
  if (state_ == State::closed) open();
  if (state_ == State::open && waiting_.empty()) idle_.start(options_.prepared_close_ms);
}

void RemoteDesktopWorker::send(KeyChord chord, std::shared_ptr<ChordJob> job) {
  if (shutting_down_) {
    job->finish(false);
    return;
  }
  if (declined_) {
    logger(LOG_REC)->info("portal: keys not sent: the remote desktop session was declined earlier");
    job->finish(false);
    return;
  }
  if (state_ == State::open) {
    type_chord(chord, job);
    return;
  }
  waiting_.emplace_back(chord, std::move(job));
  if (state_ == State::closed) open();
}

void RemoteDesktopWorker::open() {
  state_ = State::opening;
  idle_.stop();
  const QVariantMap options{{"session_handle_token", PortalBus::new_token()}};
  PortalRequest::start(*bus_, this, REMOTE_DESKTOP, "CreateSession", {options}, options_.call_timeout_ms,
                       [this](const PortalResponse& created) {
                         if (shutting_down_) return;
                         if (!created.ok()) {
                           opened(created.describe("CreateSession"), {}, created.code == 1);
                           return;
                         }
                         const QString session = path_or_string(created.results.value("session_handle"));
                         if (session.isEmpty()) {
                           opened("CreateSession: the portal named no session", {}, false);
                           return;
                         }
                         watch_closed(session, true);
                         session_ = session;
                         select_devices(session);
                       });
}

void RemoteDesktopWorker::select_devices(const QString& session) {
  QVariantMap options{{"types", QVariant::fromValue<uint>(DEVICE_KEYBOARD)}};
  // Persistence and restore tokens came with version 2.
  if (version_ >= 2) {
    options.insert("persist_mode", QVariant::fromValue<uint>(PERSIST_UNTIL_REVOKED));
    const std::string token = options_.load_token ? options_.load_token() : std::string();
    if (!token.empty()) options.insert("restore_token", QString::fromStdString(token));
  }
  const QVariantList args = {QVariant::fromValue(QDBusObjectPath(session)), options};
  PortalRequest::start(*bus_, this, REMOTE_DESKTOP, "SelectDevices", args, options_.call_timeout_ms,
                       [this, session](const PortalResponse& selected) {
                         if (shutting_down_) return;
                         if (!selected.ok()) {
                           opened(selected.describe("SelectDevices"), session, selected.code == 1);
                           return;
                         }
                         start_session(session);
                       });
}

void RemoteDesktopWorker::start_session(const QString& session) {
  const QVariantList args = {QVariant::fromValue(QDBusObjectPath(session)), QString(), QVariantMap()};
  PortalRequest::start(*bus_, this, REMOTE_DESKTOP, "Start", args, options_.start_timeout_ms,
                       [this, session](const PortalResponse& started) {
                         if (shutting_down_) return;
                         if (!started.ok()) {
                           opened(started.describe("Start"), session, started.code == 1);
                           return;
                         }
                         const uint devices = started.results.value("devices").toUInt();
                         if (!(devices & DEVICE_KEYBOARD)) {
                           opened("Start: the keyboard was not granted", session, true);
                           return;
                         }
                         const QString token = started.results.value("restore_token").toString();
                         if (!token.isEmpty() && options_.save_token) options_.save_token(token.toStdString());
                         opened({}, session, false);
                       });
}

void RemoteDesktopWorker::opened(const std::string& error, const QString& session, bool declined) {
  auto log = logger(LOG_REC);
  if (!error.empty()) {
    if (!session.isEmpty()) {
      watch_closed(session, false);
      bus_->close_session(session);
    }
    session_.clear();
    state_ = State::closed;
    if (declined) {
      declined_ = true;
      log->warn("portal: the remote desktop session was declined ({}); pastes stay on the clipboard until restart",
                error);
    } else {
      log->warn("portal: no remote desktop session: {}", error);
    }
    for (auto& [chord, job] : std::exchange(waiting_, {})) job->finish(false);
    return;
  }
  state_ = State::open;
  log->info("portal: remote desktop session open");
  for (auto& [chord, job] : std::exchange(waiting_, {})) {
    if (state_ == State::open) {
      type_chord(chord, job);
    } else {
      job->finish(false);
    }
  }
  if (!idle_.isActive()) idle_.start(options_.prepared_close_ms);
}

void RemoteDesktopWorker::type_chord(KeyChord chord, const std::shared_ptr<ChordJob>& job) {
  if (!job->claim()) return;
  const std::vector<int> keysyms = chord_keysyms(chord);
  bool ok = true;
  std::size_t pressed = 0;
  while (pressed < keysyms.size()) {
    if (!notify(keysyms[pressed], true)) {
      ok = false;
      break;
    }
    ++pressed;
  }
  // Release what went down even after a failure, or Ctrl would stay held.
  while (pressed > 0) ok = notify(keysyms[--pressed], false) && ok;
  job->finish(ok);
  if (ok) {
    idle_.start(options_.idle_close_ms);
  } else {
    // The next chord opens a fresh session rather than trying this one again.
    drop_session();
  }
}

bool RemoteDesktopWorker::notify(int keysym, bool pressed) {
  QDBusMessage reply = bus_->call(
      REMOTE_DESKTOP, "NotifyKeyboardKeysym",
      {QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap(), keysym, static_cast<uint>(pressed ? 1 : 0)},
      options_.call_timeout_ms);
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  logger(LOG_REC)->warn("portal: NotifyKeyboardKeysym 0x{:x} failed: {} {}", keysym, reply.errorName().toStdString(),
                        reply.errorMessage().toStdString());
  return false;
}

void RemoteDesktopWorker::drop_session() {
  idle_.stop();
  if (!session_.isEmpty()) {
    watch_closed(session_, false);
    bus_->close_session(session_);
  }
  session_.clear();
  if (state_ == State::open) state_ = State::closed;
}

void RemoteDesktopWorker::on_idle() {
  if (state_ != State::open) return;
  logger(LOG_REC)->debug("portal: closing the idle remote desktop session");
  drop_session();
}

void RemoteDesktopWorker::on_session_closed(const QDBusMessage& message) {
  if (shutting_down_ || message.path() != session_ || session_.isEmpty()) return;
  logger(LOG_REC)->info("portal: the desktop closed the remote desktop session");
  watch_closed(session_, false);
  session_.clear();
  idle_.stop();
  // While opening, the pending request ends it by its time-out or answer.
  if (state_ == State::open) state_ = State::closed;
}

void RemoteDesktopWorker::on_portal_gone() {
  // Its sessions went with it; a restarted portal gets a new one at the next chord.
  if (shutting_down_ || state_ != State::open) return;
  logger(LOG_REC)->info("portal: the desktop portal left the session bus");
  watch_closed(session_, false);
  session_.clear();
  idle_.stop();
  state_ = State::closed;
}

void RemoteDesktopWorker::watch_closed(const QString& session, bool on) {
  if (on) {
    bus_->connection().connect(PORTAL_SERVICE, session, PORTAL_SESSION, "Closed", this,
                               SLOT(on_session_closed(QDBusMessage)));
  } else {
    bus_->connection().disconnect(PORTAL_SERVICE, session, PORTAL_SESSION, "Closed", this,
                                  SLOT(on_session_closed(QDBusMessage)));
  }
}

void RemoteDesktopWorker::shut_down() {
  shutting_down_ = true;
  idle_.stop();
  for (auto& [chord, job] : std::exchange(waiting_, {})) job->finish(false);
  if (!bus_) return;
  if (!session_.isEmpty()) {
    watch_closed(session_, false);
    QDBusMessage close = QDBusMessage::createMethodCall(PORTAL_SERVICE, session_, PORTAL_SESSION, "Close");
    bus_->connection().call(close, QDBus::Block, std::min(options_.call_timeout_ms, 1000));
  }
  session_.clear();
  bus_.reset();
}

class RemoteDesktopBackend final : public KeyBackend {
 public:
  explicit RemoteDesktopBackend(RemoteDesktopOptions options)
      : options_(options), thread_(std::make_unique<PortalThread>()), worker_(new RemoteDesktopWorker(options)) {
    worker_->moveToThread(thread_->thread());
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = result->get_future();
    thread_->post([worker = worker_, result] { result->set_value(worker->begin()); });
    const auto bound = std::chrono::milliseconds(3 * options_.call_timeout_ms + 2000);
    const std::string error =
        outcome.wait_for(bound) == std::future_status::ready ? outcome.get() : "no answer in time";
    if (!error.empty()) {
      shut_down();
      throw std::runtime_error("RemoteDesktop portal: " + error);
    }
  }
  ~RemoteDesktopBackend() override { shut_down(); }

  std::string name() const override { return "portal-remotedesktop"; }

  void prepare() override {
    thread_->post([worker = worker_] { worker->prepare(); });
  }

  bool send(KeyChord chord) override {
    auto job = std::make_shared<ChordJob>();
    thread_->post([worker = worker_, chord, job] { worker->send(chord, job); });
    bool timed_out = false;
    const bool sent = job->wait(std::chrono::milliseconds(options_.send_wait_ms),
                                std::chrono::milliseconds(8 * options_.call_timeout_ms + 1000), &timed_out);
    if (timed_out) {
      logger(LOG_REC)->warn("portal: the remote desktop session did not open within {} ms; keys not sent",
                            options_.send_wait_ms);
    }
    return sent;
  }

 private:
  void shut_down() {
    if (!thread_) return;
    RemoteDesktopWorker* worker = std::exchange(worker_, nullptr);
    thread_->run(
        [worker] {
          worker->shut_down();
          delete worker;
        },
        3 * options_.call_timeout_ms + 5000);
    thread_.reset();
  }

  RemoteDesktopOptions options_;
  std::unique_ptr<PortalThread> thread_;
  RemoteDesktopWorker* worker_;
};

}  // namespace

std::unique_ptr<KeyBackend> make_remote_desktop_backend(RemoteDesktopOptions options) {
  return std::make_unique<RemoteDesktopBackend>(std::move(options));
}

}  // namespace dorlix

#include "portal_remote_desktop.moc"
