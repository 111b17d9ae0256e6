/*
 * Types key chords into the desktop through a RemoteDesktop portal session that lives on its own
 * thread. Callers use RemoteDesktopSession, which posts work to RemoteDesktopWorker and blocks on
 * a PortalJob until the worker answers or time runs out. Work that finds no session waits in a
 * queue while CreateSession, SelectDevices and Start run one after another, each from the callback
 * of the one before; opened() then runs or fails the queue. An unused session is closed by a timer
 * unless it holds a clipboard offer, and a refusal by the user blocks new sessions for the
 * worker's lifetime.
 */
#include "platform/linux/portal_remote_desktop.h"

#include "core/log.h"

#include <QDBusObjectPath>
#include <QDBusServiceWatcher>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <utility>

namespace dorlix {
namespace {

constexpr uint32_t DEVICE_KEYBOARD = 1;
constexpr uint32_t PERSIST_UNTIL_REVOKED = 2;
// X11 keysyms, which name the symbol and not a physical key; 0x76 is the lower-case v.
constexpr int KEYSYM_CONTROL_L = 0xffe3;
constexpr int KEYSYM_SHIFT_L = 0xffe1;
constexpr int KEYSYM_V = 0x76;
constexpr int KEYSYM_RETURN = 0xff0d;

// The keysyms of a chord in the order they go down; they come up in reverse.
std::vector<int> chord_keysyms(KeyChord chord) {
  switch (chord) {
    case KeyChord::ctrl_v: return {KEYSYM_CONTROL_L, KEYSYM_V};
    case KeyChord::ctrl_shift_v: return {KEYSYM_CONTROL_L, KEYSYM_SHIFT_L, KEYSYM_V};
    case KeyChord::enter: return {KEYSYM_RETURN};
    case KeyChord::ctrl_enter: return {KEYSYM_CONTROL_L, KEYSYM_RETURN};
    case KeyChord::ctrl: return {KEYSYM_CONTROL_L};
  }
  return {};
}

}  // namespace

// A job goes from waiting to claimed to done, or to abandoned when its caller stops waiting. Work
// must claim before it has any effect: false means that the caller has already been told it
// failed, and keys typed now would come as a surprise.
bool PortalJob::claim() {
  std::lock_guard lock(mutex_);
  if (state_ != State::waiting) return false;
  state_ = State::claimed;
  return true;
}

// Also ends jobs that were never claimed, as when the session is declined. The result of an
// abandoned job is dropped.
void PortalJob::finish(bool ok) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::abandoned) return;
    state_ = State::done;
    ok_ = ok;
  }
  changed_.notify_all();
}

// Two limits in turn: `open_ms` for the job to be taken up, then a fresh `work_ms` for it to end.
// With 5000 and 1000, a job claimed after 4 s has until 5 s to finish. One that fails unclaimed
// goes straight to done and passes both waits.
bool PortalJob::wait(std::chrono::milliseconds open_ms, std::chrono::milliseconds work_ms, bool* timed_out) {
  std::unique_lock lock(mutex_);
  *timed_out = false;
  if (!changed_.wait_for(lock, open_ms, [this] { return state_ != State::waiting; }) ||
      !changed_.wait_for(lock, work_ms, [this] { return state_ == State::done; })) {
    // Set under the same lock that claim() takes, so the worker either claimed earlier or finds
    // the job abandoned. A claimed job that ran too long may still have had its effect.
    state_ = State::abandoned;
    *timed_out = true;
    return false;
  }
  return ok_;
}

// Runs on the creator's thread. idle_ is made a child of the worker so that moveToThread() takes
// it along; a QTimer can be started only from its own thread.
RemoteDesktopWorker::RemoteDesktopWorker(RemoteDesktopOptions options, bool want_clipboard)
    : options_(std::move(options)), want_clipboard_(want_clipboard), idle_(this) {
  idle_.setSingleShot(true);
  connect(&idle_, &QTimer::timeout, this, &RemoteDesktopWorker::on_idle);
}

// Runs once on the portal thread, before any other work, and returns an empty string or the reason
// for failure. The outcome of the registration is not checked: without it the portal calls are
// still tried.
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
  // These subscriptions last as long as the worker, across all its sessions, unlike the one for
  // Closed.
  if (want_clipboard_) {
    clipboard_version_ = bus_->version(CLIPBOARD_PORTAL, options_.call_timeout_ms);
    if (clipboard_version_ > 0) {
      logger(LOG_REC)->info("portal: Clipboard version {}", clipboard_version_);
      watch_clipboard(true);
    }
  }
  return {};
}

// Opens a session ahead of the first chord, so that chord need not wait for it. If one is open
// already, its idle time starts again. While one is opening nothing is done here, as opened()
// starts the timer.
void RemoteDesktopWorker::prepare() {
  if (declined_ || shutting_down_) return;
  if (state_ == State::closed) open();
  if (state_ == State::open && waiting_.empty()) idle_.start(options_.prepared_close_ms);
}

void RemoteDesktopWorker::send(KeyChord chord, const std::shared_ptr<PortalJob>& job) {
  if (declined_ && !shutting_down_) {
    logger(LOG_REC)->info("portal: keys not sent: the remote desktop session was declined earlier");
  }
  when_open([this, chord, job] { type_chord(chord, job); }, job);
}

// Runs the work now, queues it, or fails the job at once; work that does run has to finish the job
// itself. Only the first request in the closed state calls open(), the ones that follow join the
// queue.
void RemoteDesktopWorker::when_open(std::function<void()> work, std::shared_ptr<PortalJob> job) {
  if (shutting_down_ || declined_) {
    job->finish(false);
    return;
  }
  if (state_ == State::open) {
    work();
    return;
  }
  waiting_.push_back({std::move(work), std::move(job)});
  if (state_ == State::closed) open();
}

// Starts the chain and returns at once. Each callback either begins the next step or reports
// through opened(), which alone leaves the opening state for success or failure.
void RemoteDesktopWorker::open() {
  state_ = State::opening;
  idle_.stop();
  const QVariantMap options{{"session_handle_token", PortalBus::new_token()}};
  PortalRequest::start(*bus_, this, REMOTE_DESKTOP, "CreateSession", {options}, options_.call_timeout_ms,
                       [this](const PortalResponse& created) {
                         if (shutting_down_) return;
                         if (!created.ok()) {
                           // Response code 1 is the user's own refusal and the only one counted as
                           // declined here; other failures leave a later attempt possible.
                           opened(created.describe("CreateSession"), {}, created.code == 1);
                           return;
                         }
                         const QString session = path_or_string(created.results.value("session_handle"));
                         if (session.isEmpty()) {
                           opened("CreateSession: the portal named no session", {}, false);
                           return;
                         }
                         // Subscribed before the next step, so that a session closed by the
                         // desktop during the set-up is noticed.
                         watch_closed(session, true);
                         session_ = session;
                         clipboard_enabled_ = false;
                         select_devices(session);
                       });
}

void RemoteDesktopWorker::select_devices(const QString& session) {
  QVariantMap options{{"types", QVariant::fromValue<uint>(DEVICE_KEYBOARD)}};
  // Persistence and restore tokens came with version 2.
  if (version_ >= 2) {
    options.insert("persist_mode", QVariant::fromValue<uint>(PERSIST_UNTIL_REVOKED));
    // load_token may be unset, and an empty token is left out of the options. A valid one lets the
    // portal restore the earlier grant.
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
                         // The portal takes the clipboard request only between these two steps.
                         if (clipboard_offered()) request_clipboard(session);
                         start_session(session);
                       });
}

// Has a time-out of its own because this is the step in which the desktop may ask the user, who
// can take far longer than a plain call.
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
                         // `devices` is a bit mask: 3 includes the keyboard bit, 2 does not. A
                         // session without the keyboard is of no use for chords, so this counts as
                         // a refusal and is not tried again.
                         if (!(devices & DEVICE_KEYBOARD)) {
                           opened("Start: the keyboard was not granted", session, true);
                           return;
                         }
                         // A restore token is good for one use, so the one from each start has to
                         // replace the one saved before.
                         const QString token = started.results.value("restore_token").toString();
                         if (!token.isEmpty() && options_.save_token) options_.save_token(token.toStdString());
                         if (clipboard_offered()) {
                           clipboard_enabled_ = started.results.value("clipboard_enabled").toBool();
                           if (!clipboard_enabled_) {
                             logger(LOG_REC)->warn("portal: the desktop did not enable the clipboard");
                           }
                         }
                         opened({}, session, false);
                       });
}

// The common end of every attempt; an empty `error` means success. `session` is empty when the
// failure came before one was created, and then there is nothing to close.
void RemoteDesktopWorker::opened(const std::string& error, const QString& session, bool declined) {
  auto log = logger(LOG_REC);
  if (!error.empty()) {
    if (!session.isEmpty()) {
      // Unsubscribed first, so that our own close does not come back as one made by the desktop.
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
    for (auto& waiting : std::exchange(waiting_, {})) waiting.job->finish(false);
    return;
  }
  state_ = State::open;
  log->info("portal: remote desktop session open");
  // The queue is emptied before the loop because the work may add to it. A chord that fails can
  // drop the session, so the state is checked again for each entry and the rest are failed, not
  // sent to a closed session.
  for (auto& waiting : std::exchange(waiting_, {})) {
    if (state_ == State::open) {
      waiting.work();
    } else {
      waiting.job->finish(false);
    }
  }
  // A chord typed just now has already started the timer with its own delay, which must stay.
  // Otherwise the session was opened in advance and gets the delay for that.
  if (!idle_.isActive()) idle_.start(options_.prepared_close_ms);
}

// For ctrl_v this sends Control down, V down, V up, Control up, each as a blocking call. The
// caller gets true only if all of them succeeded.
void RemoteDesktopWorker::type_chord(KeyChord chord, const std::shared_ptr<PortalJob>& job) {
  if (!job->claim()) return;
  const std::vector<int> keysyms = chord_keysyms(chord);
  bool ok = true;
  // Counts the keys that went down. If V fails after Control, it is 1 and only Control is
  // released; `ok` stays false even when that release works.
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
  // Answered before the session is dropped, so the caller does not wait for the close.
  job->finish(ok);
  if (ok) {
    idle_.start(options_.idle_close_ms);
  } else if (offered_) {
    logger(LOG_REC)->info("portal: the session stays open for the text on the clipboard");
  } else {
    // The next chord opens a fresh session rather than trying this one again.
    drop_session();
  }
}

// Waiting for each reply keeps presses and releases in order and shows which one failed. The state
// sent is 1 for down and 0 for up.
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

// Forgets the session locally but neither calls the portal nor changes state_; that is left to the
// callers. Clearing session_ also makes late clipboard replies for the old session fail their
// comparison.
void RemoteDesktopWorker::session_ended() {
  if (offered_) logger(LOG_REC)->info("portal: the text offered on the clipboard went with the session");
  offered_.reset();
  clipboard_enabled_ = false;
  session_.clear();
  idle_.stop();
}

// Closes the session from our side. The path is needed for both calls, so session_ended(), which
// clears it, comes after them.
void RemoteDesktopWorker::drop_session() {
  if (!session_.isEmpty()) {
    watch_closed(session_, false);
    bus_->close_session(session_);
  }
  session_ended();
  if (state_ == State::open) state_ = State::closed;
}

void RemoteDesktopWorker::on_idle() {
  // Closing would drop the clipboard's offer; giving it up restarts the timer.
  if (state_ != State::open || offered_) return;
  logger(LOG_REC)->debug("portal: closing the idle remote desktop session");
  drop_session();
}

// The path check ignores a late signal from an earlier session.
void RemoteDesktopWorker::on_session_closed(const QDBusMessage& message) {
  if (shutting_down_ || message.path() != session_ || session_.isEmpty()) return;
  logger(LOG_REC)->info("portal: the desktop closed the remote desktop session");
  watch_closed(session_, false);
  session_ended();
  // While opening, the pending request ends it by its time-out or answer.
  if (state_ == State::open) state_ = State::closed;
}

void RemoteDesktopWorker::on_portal_gone() {
  // Its sessions went with it; a restarted portal gets a new one at the next chord.
  if (shutting_down_ || state_ != State::open) return;
  logger(LOG_REC)->info("portal: the desktop portal left the session bus");
  // No Close is sent, as the service that would take it has gone.
  watch_closed(session_, false);
  session_ended();
  state_ = State::closed;
}

// Closed comes from the session's own object path, so each session needs its own subscription and
// must be unsubscribed with the same path.
void RemoteDesktopWorker::watch_closed(const QString& session, bool on) {
  if (on) {
    bus_->connection().connect(PORTAL_SERVICE, session, PORTAL_SESSION, "Closed", this,
                               SLOT(on_session_closed(QDBusMessage)));
  } else {
    bus_->connection().disconnect(PORTAL_SERVICE, session, PORTAL_SESSION, "Closed", this,
                                  SLOT(on_session_closed(QDBusMessage)));
  }
}

// The flag goes first so that callbacks still to come do nothing. Queued jobs are then failed, so
// their callers stop waiting, and the bus is dropped last because closing the session needs it.
void RemoteDesktopWorker::shut_down() {
  shutting_down_ = true;
  idle_.stop();
  for (auto& waiting : std::exchange(waiting_, {})) waiting.job->finish(false);
  offered_.reset();
  if (!bus_) return;
  if (clipboard_offered()) watch_clipboard(false);
  if (!session_.isEmpty()) {
    watch_closed(session_, false);
    QDBusMessage close = QDBusMessage::createMethodCall(PORTAL_SERVICE, session_, PORTAL_SESSION, "Close");
    // Waits at most a second: a call time-out of 5000 gives 1000, one of 300 stays 300.
    bus_->connection().call(close, QDBus::Block, std::min(options_.call_timeout_ms, 1000));
  }
  session_.clear();
  bus_.reset();
}

// Blocks until begin() has answered on the portal thread and throws if it failed. The worker has
// no parent, which moveToThread() requires, and is moved before any work is posted to it.
RemoteDesktopSession::RemoteDesktopSession(const RemoteDesktopOptions& options, bool want_clipboard)
    : options_(options),
      thread_(std::make_unique<PortalThread>()),
      worker_(new RemoteDesktopWorker(options, want_clipboard)) {
  worker_->moveToThread(thread_->thread());
  // Shared with the posted call, since begin() may still be running and set its result after the
  // wait below has given up.
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> outcome = result->get_future();
  thread_->post([worker = worker_, result] { result->set_value(worker->begin()); });
  // Room for several blocking calls in a row: a call time-out of 3000 gives 14000 ms.
  const auto bound = std::chrono::milliseconds(4 * options_.call_timeout_ms + 2000);
  const std::string error = outcome.wait_for(bound) == std::future_status::ready ? outcome.get() : "no answer in time";
  if (!error.empty()) {
    // Called by hand because the destructor does not run when a constructor throws.
    shut_down();
    throw std::runtime_error("RemoteDesktop portal: " + error);
  }
  // begin() has returned: the worker no longer changes this.
  clipboard_offered_ = worker_->clipboard_offered();
}

RemoteDesktopSession::~RemoteDesktopSession() { shut_down(); }

// Does not wait for `fn`, so whatever it captures must stay valid after the caller returns; the
// backends share their jobs for this reason.
void RemoteDesktopSession::post(std::function<void(RemoteDesktopWorker&)> fn) {
  thread_->post([worker = worker_, fn = std::move(fn)] { fn(*worker); });
}

// Must not be called on the portal thread, which has to be free to do the work. The longest chord,
// ctrl_shift_v, takes six calls, within the eight allowed for: a call time-out of 1000 gives 9000
// ms.
bool RemoteDesktopSession::wait(PortalJob& job, const char* what) {
  bool timed_out = false;
  const bool done = job.wait(std::chrono::milliseconds(options_.send_wait_ms),
                             std::chrono::milliseconds(8 * options_.call_timeout_ms + 1000), &timed_out);
  if (timed_out) {
    logger(LOG_REC)->warn("portal: the remote desktop session did not open within {} ms; {}", options_.send_wait_ms,
                          what);
  }
  return done;
}

// A second call finds no thread and returns. The worker is shut down and deleted on the portal
// thread, where its timers and subscriptions live, before that thread is let go.
void RemoteDesktopSession::shut_down() {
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

namespace {

class RemoteDesktopBackend final : public KeyBackend {
 public:
  explicit RemoteDesktopBackend(std::shared_ptr<RemoteDesktopSession> session) : session_(std::move(session)) {}

  std::string name() const override { return "portal-remotedesktop"; }

  // Returns at once and reports nothing; a failed opening shows only in the log and in the next
  // send().
  void prepare() override {
    session_->post([](RemoteDesktopWorker& worker) { worker.prepare(); });
  }

  // The job is shared with the worker, which may still touch it after a time-out has made this
  // return false.
  bool send(KeyChord chord) override {
    auto job = std::make_shared<PortalJob>();
    session_->post([chord, job](RemoteDesktopWorker& worker) { worker.send(chord, job); });
    return session_->wait(*job, "keys not sent");
  }

 private:
  std::shared_ptr<RemoteDesktopSession> session_;
};

}  // namespace

// For keys alone: the worker then never looks for the Clipboard interface. An exception from the
// session's constructor reaches the caller.
std::unique_ptr<KeyBackend> make_remote_desktop_backend(const RemoteDesktopOptions& options) {
  return std::make_unique<RemoteDesktopBackend>(std::make_shared<RemoteDesktopSession>(options, false));
}

// Both backends share one session, so one grant covers them and the offered text keeps open the
// session that the keys use. Without the Clipboard interface the keys still work and
// `no_clipboard` carries the reason.
RemoteDesktopBackends make_remote_desktop_backends(const RemoteDesktopOptions& options) {
  auto session = std::make_shared<RemoteDesktopSession>(options, true);
  RemoteDesktopBackends out;
  out.keys = std::make_unique<RemoteDesktopBackend>(session);
  if (session->clipboard_offered()) {
    out.clipboard = make_portal_clipboard(session);
  } else {
    out.no_clipboard = "the desktop portal offers no Clipboard";
  }
  return out;
}

}  // namespace dorlix
