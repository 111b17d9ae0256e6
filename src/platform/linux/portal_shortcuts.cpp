/*
 * Binds hotkeys through the desktop's GlobalShortcuts portal and turns its Activated and
 * Deactivated signals back into key down and key up callbacks. The listener at the end is the
 * caller's side: it keeps the bindings under a mutex, and its start() creates a portal thread,
 * moves a worker there and waits for the first bind to be reported. The worker does the D-Bus work
 * and runs both callbacks on that thread. The ordinary shortcuts share one long-lived session,
 * while "cancel" gets its own session that is held only around a recording. Both sides share an
 * atomic flag that tells whether hotkeys work.
 */
#include "core/log.h"
#include "platform/linux/portal_bus.h"
#include "platform/linux/portal_thread.h"

#include <QDBusObjectPath>
#include <QDBusServiceWatcher>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace dorlix {
namespace {

// What the desktop's shortcut settings show for each binding.
const std::map<std::string, std::string> DESCRIPTIONS = {
    {"dictate", "Диктування (затисни і говори)"},
    {"toggle", "Диктування без утримання"},
    {"meeting", "Зустріч: старт/стоп"},
    {"cancel", "Скасувати запис"},
};

// One binding in both its forms. For the keys "right ctrl" and "d", `trigger` is "CTRL+d", which
// has lost the side, while `keys` keeps "right ctrl", "d" so that press and release can replay the
// names the hotkey machine knows.
struct Shortcut {
  std::string id;
  std::string trigger;
  std::vector<std::string> keys;  // modifiers first
};

// An id without an entry in the table is shown to the user as the bare id.
PortalShortcuts to_portal(const std::vector<Shortcut>& shortcuts) {
  PortalShortcuts out;
  for (const Shortcut& shortcut : shortcuts) {
    const auto description = DESCRIPTIONS.find(shortcut.id);
    QVariantMap info;
    info.insert("description",
                QString::fromStdString(description != DESCRIPTIONS.end() ? description->second : shortcut.id));
    // Only a wish: the desktop or the user may bind another key, which is why log_bound reports
    // what was really assigned.
    info.insert("preferred_trigger", QString::fromStdString(shortcut.trigger));
    out.append({QString::fromStdString(shortcut.id), info});
  }
  return out;
}

// Lives on the thread "portal"; every method runs there.
class ShortcutsWorker : public QObject {
  Q_OBJECT
 public:
  using Done = std::function<void(const std::string& error)>;
  ShortcutsWorker(PortalKeyOptions options, PlatformKeyListener::Callback on_key,
                  std::function<void(const std::string&)> on_lost, std::shared_ptr<std::atomic<bool>> running)
      : options_(std::move(options)),
        on_key_(std::move(on_key)),
        on_lost_(std::move(on_lost)),
        running_(std::move(running)) {}

  // Reports through `done` with an empty string once the main session is bound, or with the reason
  // it failed. The cancel session has no part in that result.
  void begin(std::vector<Shortcut> main, std::optional<Shortcut> cancel, const Done& done);
  void set_recording(bool recording);
  void shut_down();

 private Q_SLOTS:
  void on_activated(const QDBusMessage& message);
  void on_deactivated(const QDBusMessage& message);
  void on_session_closed(const QDBusMessage& message);
  void on_portal_gone();

 private:
  using SessionDone = std::function<void(const std::string& error, const QString& session)>;
  // While `opening`, the session has no name yet, so it can be neither closed nor opened a second
  // time; set_recording leaves that state alone and the open callback settles it.
  enum class CancelState { closed = 1, opening, open };

  void open_session(const std::vector<Shortcut>& shortcuts, const SessionDone& done);
  void log_bound(const QVariantMap& results, const std::vector<Shortcut>& asked) const;
  void watch_closed(const QString& session, bool on);
  void open_cancel_session();
  void close_cancel_session();
  const Shortcut* find(const QString& session, const QString& id) const;
  void press(const Shortcut& shortcut, uint64_t timestamp);
  void release(const Shortcut& shortcut, uint64_t timestamp);
  void lose(const std::string& reason);

  PortalKeyOptions options_;
  PlatformKeyListener::Callback on_key_;
  std::function<void(const std::string&)> on_lost_;
  // Shared with the listener, which reads it from other threads. True from the bound main session
  // until loss or shutdown.
  std::shared_ptr<std::atomic<bool>> running_;
  std::unique_ptr<PortalBus> bus_;
  // A child of the worker, yet shut_down deletes it by hand, because it watches the connection
  // that `bus_` provides.
  QDBusServiceWatcher* owner_watch_ = nullptr;
  std::vector<Shortcut> main_;
  std::optional<Shortcut> cancel_;
  QString main_session_;
  QString cancel_session_;
  CancelState cancel_state_ = CancelState::closed;
  // The last recording state asked for, even when nothing could be done about it then. It is read
  // again when a session finishes opening.
  bool want_cancel_ = false;
  // Never reset: after a loss this worker ignores further signals and does not bind again.
  bool lost_ = false;
  bool shutting_down_ = false;
  // Ids that have had a press without a release; this keeps downs and ups paired for the callback.
  std::set<std::string> held_;
};

void ShortcutsWorker::begin(std::vector<Shortcut> main, std::optional<Shortcut> cancel, const Done& done) {
  main_ = std::move(main);
  cancel_ = std::move(cancel);
  bus_ = std::make_unique<PortalBus>(options_.bus_address);
  if (!bus_->connected()) {
    done("no session bus (" + bus_->connection().lastError().message().toStdString() + ")");
    return;
  }
  // Before any other portal call on this connection, or the Registry refuses it.
  bus_->register_app_id(options_.app_id, options_.call_timeout_ms);
  QDBusConnection& connection = bus_->connection();
  // Connected before a session exists, so that no activation can slip between the bind and the
  // connect. The signals come from the portal's common object, so the handlers tell sessions apart
  // by the first argument.
  connection.connect(PORTAL_SERVICE, PORTAL_PATH, GLOBAL_SHORTCUTS, "Activated", this,
                     SLOT(on_activated(QDBusMessage)));
  connection.connect(PORTAL_SERVICE, PORTAL_PATH, GLOBAL_SHORTCUTS, "Deactivated", this,
                     SLOT(on_deactivated(QDBusMessage)));
  owner_watch_ = new QDBusServiceWatcher(PORTAL_SERVICE, connection, QDBusServiceWatcher::WatchForUnregistration, this);
  connect(owner_watch_, &QDBusServiceWatcher::serviceUnregistered, this, &ShortcutsWorker::on_portal_gone);
  const uint32_t version = bus_->version(GLOBAL_SHORTCUTS, options_.call_timeout_ms);
  if (version == 0) {
    done("the desktop portal offers no GlobalShortcuts");
    return;
  }
  logger(LOG_KBD)->info("portal: GlobalShortcuts version {}", version);
  open_session(main_, [this, done](const std::string& error, const QString& session) {
    if (!error.empty()) {
      done(error);
      return;
    }
    // The session name is stored before the flag is raised, and the flag before the cancel session
    // is opened. A recording that began earlier left only `want_cancel_` behind, so it is caught
    // up on here.
    main_session_ = session;
    running_->store(true);
    if (want_cancel_) open_cancel_session();
    done({});
  });
}

// Two requests in a row: CreateSession names the session, then BindShortcuts fills it. `done` gets
// either an error or the session, and a session whose bind failed is closed first, so the caller
// has nothing to clean up.
void ShortcutsWorker::open_session(const std::vector<Shortcut>& shortcuts, const SessionDone& done) {
  QVariantMap options{{"session_handle_token", PortalBus::new_token()}};
  PortalRequest::start(
      *bus_, this, GLOBAL_SHORTCUTS, "CreateSession", {options}, options_.call_timeout_ms,
      [this, shortcuts, done](const PortalResponse& created) {
        // A reply can arrive after shut_down has dropped `bus_`, which the rest of this callback
        // dereferences.
        if (shutting_down_) return;
        if (!created.ok()) {
          done(created.describe("CreateSession"), {});
          return;
        }
        // The portal sends this handle as a string, but the session argument of its signals as an
        // object path; both go through the same helper so that they can be compared.
        const QString session = path_or_string(created.results.value("session_handle"));
        if (session.isEmpty()) {
          done("CreateSession: the portal named no session", {});
          return;
        }
        watch_closed(session, true);
        const QVariantList args = {QVariant::fromValue(QDBusObjectPath(session)),
                                   QVariant::fromValue(to_portal(shortcuts)), QString(), QVariantMap()};
        // Binding may wait for the user to answer a dialog of the desktop, so it runs under its
        // own timeout instead of the one for plain calls.
        PortalRequest::start(*bus_, this, GLOBAL_SHORTCUTS, "BindShortcuts", args, options_.bind_timeout_ms,
                             [this, session, shortcuts, done](const PortalResponse& bound) {
                               if (shutting_down_) return;
                               if (!bound.ok()) {
                                 // The watch goes first, so the close asked for here is not
                                 // reported back as the desktop's doing.
                                 watch_closed(session, false);
                                 bus_->close_session(session);
                                 done(bound.describe("BindShortcuts"), {});
                                 return;
                               }
                               log_bound(bound.results, shortcuts);
                               done({}, session);
                             });
      });
}

// Only logs: a bind that leaves out some shortcuts still counts as a success. If "dictate",
// "toggle" and "meeting" were asked for and the answer lists the first and last, two lines name
// their keys and one warns about "toggle".
void ShortcutsWorker::log_bound(const QVariantMap& results, const std::vector<Shortcut>& asked) const {
  auto log = logger(LOG_KBD);
  const QVariant list = results.value("shortcuts");
  // QtDBus hands over a nested structure like this list as a raw QDBusArgument, to be cast below.
  // With any other type nothing is logged, since an absent list does not tell which shortcuts are
  // missing.
  if (list.metaType() != QMetaType::fromType<QDBusArgument>()) return;
  std::set<std::string> missing;
  for (const Shortcut& shortcut : asked) missing.insert(shortcut.id);
  for (const PortalShortcut& bound : qdbus_cast<PortalShortcuts>(list.value<QDBusArgument>())) {
    missing.erase(bound.id.toStdString());
    log->info("portal: '{}' bound to {}", bound.id.toStdString(),
              bound.info.value("trigger_description").toString().toStdString());
  }
  for (const std::string& id : missing) log->warn("portal: the desktop did not bind '{}'", id);
}

// Closed is emitted on the session's own object path, so each session needs its own connection,
// and switching it off must name the same path, signal and slot.
void ShortcutsWorker::watch_closed(const QString& session, bool on) {
  if (on) {
    bus_->connection().connect(PORTAL_SERVICE, session, PORTAL_SESSION, "Closed", this,
                               SLOT(on_session_closed(QDBusMessage)));
  } else {
    bus_->connection().disconnect(PORTAL_SERVICE, session, PORTAL_SESSION, "Closed", this,
                                  SLOT(on_session_closed(QDBusMessage)));
  }
}

// Opens or closes the cancel session to follow the recording. A change during `opening` only
// updates `want_cancel_`: if the recording stops then, the session is closed as soon as it is
// bound; if it stops and starts again, the session is simply kept.
void ShortcutsWorker::set_recording(bool recording) {
  want_cancel_ = recording;
  // Before the main session is bound, `begin` opens the cancel session once it is.
  if (!running_->load() || shutting_down_ || !cancel_) return;
  if (recording && cancel_state_ == CancelState::closed) open_cancel_session();
  if (!recording && cancel_state_ == CancelState::open) close_cancel_session();
}

// A failure here costs only the cancel key: the main shortcuts go on working, and the next
// recording tries again from `closed`.
void ShortcutsWorker::open_cancel_session() {
  if (!cancel_) return;
  cancel_state_ = CancelState::opening;
  open_session({*cancel_}, [this](const std::string& error, const QString& session) {
    if (!error.empty()) {
      cancel_state_ = CancelState::closed;
      logger(LOG_KBD)->warn("portal: {} cannot cancel this recording: {}", cancel_->trigger, error);
      return;
    }
    cancel_session_ = session;
    cancel_state_ = CancelState::open;
    // Recording ended while the portal was binding.
    if (!want_cancel_) close_cancel_session();
  });
}

// Also used when the session is already gone: with `cancel_session_` empty it makes no bus call
// and just releases the key and resets the state.
void ShortcutsWorker::close_cancel_session() {
  // Once the session is closed no Deactivated will come for a key still held, so its key up is
  // sent now; 0 stands in for the portal's time.
  if (cancel_ && held_.count(cancel_->id)) release(*cancel_, 0);
  if (!cancel_session_.isEmpty()) {
    watch_closed(cancel_session_, false);
    bus_->close_session(cancel_session_);
  }
  cancel_session_.clear();
  cancel_state_ = CancelState::closed;
}

// The id counts only within its own session, so "cancel" from the main session finds nothing.
// Callers must rule out an empty `session`, which would equal a session name not set yet. The
// pointer refers to `main_` or `cancel_`, which stay unchanged after begin.
const Shortcut* ShortcutsWorker::find(const QString& session, const QString& id) const {
  const std::string wanted = id.toStdString();
  if (session == main_session_) {
    for (const Shortcut& shortcut : main_) {
      if (shortcut.id == wanted) return &shortcut;
    }
  }
  if (session == cancel_session_ && cancel_ && cancel_->id == wanted) return &*cancel_;
  return nullptr;
}

void ShortcutsWorker::on_activated(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  const QString session = path_or_string(args.value(0));
  // A press accepted after the loss would never be released, because lose has already let go of
  // the held keys.
  if (lost_ || shutting_down_ || session.isEmpty() || (session != main_session_ && session != cancel_session_)) return;
  const Shortcut* shortcut = find(session, args.value(1).toString());
  if (!shortcut) {
    logger(LOG_KBD)->debug("portal: Activated for an unknown shortcut '{}'", args.value(1).toString().toStdString());
    return;
  }
  press(*shortcut, args.value(2).toULongLong());
}

void ShortcutsWorker::on_deactivated(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  const QString session = path_or_string(args.value(0));
  if (lost_ || shutting_down_ || session.isEmpty() || (session != main_session_ && session != cancel_session_)) return;
  const Shortcut* shortcut = find(session, args.value(1).toString());
  if (!shortcut) {
    logger(LOG_KBD)->debug("portal: Deactivated for an unknown shortcut '{}'", args.value(1).toString().toStdString());
    return;
  }
  release(*shortcut, args.value(2).toULongLong());
}

// Sends one key down for each key of the shortcut, modifiers first, as if they had been typed:
// "right ctrl" down, then "d" down.
void ShortcutsWorker::press(const Shortcut& shortcut, uint64_t timestamp) {
  // A desktop that repeats Activated while the key is held must not look like a second press.
  if (!held_.insert(shortcut.id).second) {
    logger(LOG_KBD)->debug("portal: '{}' activated again without Deactivated", shortcut.id);
    return;
  }
  logger(LOG_KBD)->debug("portal: '{}' down at {} ms", shortcut.id, timestamp);
  for (const std::string& name : shortcut.keys) {
    ListenerKey key;
    key.name = name;
    on_key_(key, KeyAction::down);
  }
}

// Undoes press in reverse order: "d" up, then "right ctrl" up. An id that is not held is ignored,
// so a Deactivated that follows a forced release sends no second key up.
void ShortcutsWorker::release(const Shortcut& shortcut, uint64_t timestamp) {
  if (!held_.erase(shortcut.id)) return;
  logger(LOG_KBD)->debug("portal: '{}' up at {} ms", shortcut.id, timestamp);
  for (auto name = shortcut.keys.rbegin(); name != shortcut.keys.rend(); ++name) {
    ListenerKey key;
    key.name = *name;
    on_key_(key, KeyAction::up);
  }
}

// Losing the main session ends the listener's work; losing the cancel session only makes the
// cancel key unavailable until the next recording opens a new one.
void ShortcutsWorker::on_session_closed(const QDBusMessage& message) {
  if (shutting_down_) return;
  const QString session = message.path();
  if (!main_session_.isEmpty() && session == main_session_) {
    main_session_.clear();
    lose("the desktop closed the shortcut session");
  } else if (!cancel_session_.isEmpty() && session == cancel_session_) {
    logger(LOG_KBD)->warn("portal: the desktop closed the session of the cancel key");
    // Cleared first, so that close_cancel_session does not send Close to a session that no longer
    // exists.
    cancel_session_.clear();
    close_cancel_session();
  }
}

// The sessions vanished with the portal process, so their names are dropped before lose; its
// cleanup then makes no calls to them.
void ShortcutsWorker::on_portal_gone() {
  if (shutting_down_) return;
  main_session_.clear();
  cancel_session_.clear();
  lose("the desktop portal left the session bus");
}

// Takes effect at most once, and only after the main session was bound; earlier failures reach the
// caller through `done` instead.
void ShortcutsWorker::lose(const std::string& reason) {
  if (lost_ || shutting_down_ || !running_->load()) return;
  lost_ = true;
  // Lowered before the callbacks below, so that one asking running() already gets false.
  running_->store(false);
  logger(LOG_KBD)->warn("portal: hotkeys lost: {}", reason);
  // Keys held at that moment would otherwise stay down for the hotkey machine.
  for (const Shortcut& shortcut : main_) {
    if (held_.count(shortcut.id)) release(shortcut, 0);
  }
  close_cancel_session();
  // Last, because the callback may stop the listener, and stop() on this thread runs shut_down
  // right on this call stack.
  if (on_lost_) on_lost_(reason);
}

// Runs on the portal thread before the worker is deleted. The flag is set first, so that replies
// and signals arriving from here on return at once instead of using the state being torn down.
void ShortcutsWorker::shut_down() {
  shutting_down_ = true;
  running_->store(false);
  if (!bus_) return;
  // Courtesy only: the portal closes a vanished client's sessions itself.
  for (const QString& session : {cancel_session_, main_session_}) {
    if (session.isEmpty()) continue;
    watch_closed(session, false);
    QDBusMessage close = QDBusMessage::createMethodCall(PORTAL_SERVICE, session, PORTAL_SESSION, "Close");
    // Waits for the answer, so the message is out before the bus is released, but for at most a
    // second per session: a call timeout of 5000 gives 1000 ms here, one of 400 stays 400.
    bus_->connection().call(close, QDBus::Block, std::min(options_.call_timeout_ms, 1000));
  }
  main_session_.clear();
  cancel_session_.clear();
  delete owner_watch_;
  owner_watch_ = nullptr;
  bus_.reset();
}

// The caller's side of the worker. It can be started once; stopping is repeatable and also happens
// on destruction.
class PortalShortcutsListener final : public PortalKeyListener {
 public:
  PortalShortcutsListener(PortalKeyOptions options, Callback on_key, std::function<void(const std::string&)> on_lost)
      : options_(std::move(options)), on_key_(std::move(on_key)), on_lost_(std::move(on_lost)) {}
  ~PortalShortcutsListener() override { stop(); }

  void start() override;
  void stop() override;
  bool running() const override { return running_->load(); }
  void set_bindings(const HotkeyBindings& bindings) override;
  void set_recording(bool recording) override;
  std::string backend_name() const override { return "portal-globalshortcuts"; }
  std::vector<UnexpressibleBinding> unexpressible() const override {
    std::lock_guard lock(mutex_);
    return unexpressible_;
  }

 private:
  PortalKeyOptions options_;
  Callback on_key_;
  std::function<void(const std::string&)> on_lost_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  HotkeyBindings bindings_;
  std::vector<Shortcut> main_;
  std::optional<Shortcut> cancel_;
  std::vector<UnexpressibleBinding> unexpressible_;
  // Stays true after a failed start and after stop, so another attempt needs a new listener.
  bool started_ = false;
  // Remembered even without a worker, so that start can pass on a recording already under way.
  bool recording_ = false;
  mutable std::mutex mutex_;  // the worker pointer and the lists above, against set_recording
  std::unique_ptr<PortalThread> thread_;
  // Not owned by a smart pointer, since it has to be destroyed on its own thread; stop sees to
  // that. Set and cleared together with `thread_`, under the mutex.
  ShortcutsWorker* worker_ = nullptr;
};

// Sorts the bindings into ordinary ones, "cancel" and those without a portal trigger; a binding
// without keys is skipped. start copies the lists, so they must be set before it.
void PortalShortcutsListener::set_bindings(const HotkeyBindings& bindings) {
  std::lock_guard lock(mutex_);
  bindings_ = bindings;
  main_.clear();
  cancel_.reset();
  unexpressible_.clear();
  for (const HotkeyBinding& binding : bindings_) {
    if (binding.keys.empty()) continue;
    const std::optional<std::string> trigger = portal_trigger(binding.keys);
    if (!trigger) {
      unexpressible_.push_back(unexpressible_binding(binding, bindings_));
      continue;
    }
    Shortcut shortcut{binding.name, *trigger, keys_modifiers_first(binding.keys)};
    if (binding.name == "cancel") {
      cancel_ = std::move(shortcut);
    } else {
      main_.push_back(std::move(shortcut));
    }
  }
}

// Blocks until the portal has bound the shortcuts, refused, or run out of time, and throws on
// anything but success. The mutex is not held during that wait, so set_recording stays usable from
// other threads.
void PortalShortcutsListener::start() {
  auto log = logger(LOG_KBD);
  std::vector<Shortcut> main;
  std::optional<Shortcut> cancel;
  {
    std::lock_guard lock(mutex_);
    if (started_) throw std::runtime_error("a portal key listener starts only once");
    started_ = true;
    main = main_;
    cancel = cancel_;
    for (const UnexpressibleBinding& left_out : unexpressible_) {
      log->warn("portal: '{}' ({}) cannot be a shortcut portal trigger; nearest expressible key: {}", left_out.binding,
                left_out.keys, left_out.nearest);
    }
  }
  // "cancel" alone is not enough: its session is only ever opened beside a bound main session.
  if (main.empty()) throw std::runtime_error("no hotkey can be bound through the GlobalShortcuts portal");
  auto thread = std::make_unique<PortalThread>();
  auto* worker = new ShortcutsWorker(options_, on_key_, on_lost_, running_);
  worker->moveToThread(thread->thread());
  // Shared with the posted work, so an answer that comes after the wait was given up still has a
  // live promise to write to.
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> outcome = result->get_future();
  bool recording = false;
  {
    std::lock_guard lock(mutex_);
    thread_ = std::move(thread);
    worker_ = worker;
    recording = recording_;
  }
  thread_->post([worker, main, cancel, recording, result] {
    // Before begin this merely notes the wish, as `running_` is still false; begin then opens the
    // cancel session once the main one is bound.
    worker->set_recording(recording);
    worker->begin(main, cancel, [result](const std::string& error) { result->set_value(error); });
  });
  // With a call timeout of 5000 and a bind timeout of 60000, the caller waits at most 72000 ms.
  const auto bound = std::chrono::milliseconds(2 * options_.call_timeout_ms + options_.bind_timeout_ms + 2000);
  std::string error = outcome.wait_for(bound) == std::future_status::ready ? outcome.get() : "no answer in time";
  if (!error.empty()) {
    // The worker may still be waiting for the portal, so it is shut down and deleted before the
    // error leaves this method.
    stop();
    throw std::runtime_error("GlobalShortcuts portal: " + error);
  }
  log->info("portal: {} hotkey(s) bound through GlobalShortcuts", main.size());
}

// Whoever moves the pointers out under the lock does the teardown; a second call finds them null
// and returns. The thread is joined without the lock, because a callback still running there may
// call a method that takes the mutex, and both would wait forever.
void PortalShortcutsListener::stop() {
  std::unique_ptr<PortalThread> thread;
  ShortcutsWorker* worker = nullptr;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
    worker = std::exchange(worker_, nullptr);
  }
  running_->store(false);
  if (!thread) return;
  if (thread->on_thread()) {
    // Called from our own callback: the worker is on the call stack.
    worker->shut_down();
    // Deleting it at once would destroy an object whose method is still running further up the
    // stack.
    worker->deleteLater();
  } else if (!thread->run(
                 [worker] {
                   // Both steps run on the worker's own thread, where its bus connection is used
                   // and its signals are delivered.
                   worker->shut_down();
                   delete worker;
                 },
                 3 * options_.call_timeout_ms + 5000)) {
    // With a call timeout of 5000 this comes after 20000 ms. Only this wait is bounded: the
    // PortalThread destructor still joins the thread when the method returns.
    logger(LOG_KBD)->warn("portal: the portal thread was slow to stop");
  }
}

void PortalShortcutsListener::set_recording(bool recording) {
  std::lock_guard lock(mutex_);
  recording_ = recording;
  if (!thread_ || !worker_) return;
  ShortcutsWorker* worker = worker_;
  // Posted while the lock is held, so `thread_` cannot be moved away meanwhile, and the call is
  // queued ahead of the one by which stop deletes the worker.
  thread_->post([worker, recording] { worker->set_recording(recording); });
}

}  // namespace

// Nothing touches the bus yet; that begins with start().
std::unique_ptr<PortalKeyListener> make_portal_key_listener(PortalKeyOptions options,
                                                            PlatformKeyListener::Callback on_key,
                                                            std::function<void(const std::string& reason)> on_lost) {
  return std::make_unique<PortalShortcutsListener>(std::move(options), std::move(on_key), std::move(on_lost));
}

}  // namespace dorlix

#include "portal_shortcuts.moc"
