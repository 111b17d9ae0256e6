/*
 * Shows toasts through the desktop's notification service over D-Bus and runs the callback of a
 * pressed button. `notify` queues each note to this object's thread; notes wait there until the
 * server's capabilities are known, then `send` passes them on. The id in the server's reply links
 * a note to its buttons in `shown_`, where `on_action_invoked` finds them and `on_closed` drops
 * them. The calls are asynchronous, so the state is touched only from queued calls, replies and
 * signals on that one thread.
 */
#include "shell/desktop_notifications.h"

#include "core/log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace dorlix {
namespace {
constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
constexpr int CALL_TIMEOUT_MS = 5000;

QDBusMessage method(const char* name) { return QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, name); }
}  // namespace

// Escaped only for servers that parse markup: "a < b" becomes "a &lt; b" there, while elsewhere
// the user would see the entity itself.
QString notification_body(const std::string& text, bool markup) {
  const QString plain = QString::fromStdString(text);
  return markup ? plain.toHtmlEscaped() : plain;
}

// Two buttons Yes and No give "0", "Yes", "1", "No"; `on_action_invoked` turns the key back into
// an index, so the order must match the stored vector.
QStringList notification_actions(const std::vector<ToastAction>& actions) {
  QStringList list;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    list << QString::number(i) << QString::fromStdString(actions[i].label);
  }
  return list;
}

DesktopNotifications::DesktopNotifications(QDBusConnection bus) : bus_(std::move(bus)) {
  // Only the server's own signals count: the connection resolves the name to its owner.
  bus_.connect(SERVICE, PATH, INTERFACE, "ActionInvoked", this, SLOT(on_action_invoked(uint, QString)));
  bus_.connect(SERVICE, PATH, INTERFACE, "NotificationClosed", this, SLOT(on_closed(uint, uint)));
}

void DesktopNotifications::notify(const std::string& text, std::vector<ToastAction> actions, int timeout_ms) {
  // Queued even when called on the object's own thread, so the caller returns before anything is
  // sent. The text and the actions travel inside the lambda.
  QMetaObject::invokeMethod(
      this,
      [this, note = Waiting{text, std::move(actions), timeout_ms}]() mutable {
        if (capabilities_) {
          send(std::move(note));
          return;
        }
        waiting_.push_back(std::move(note));
        ask_capabilities();
      },
      Qt::QueuedConnection);
}

void DesktopNotifications::ask_capabilities() {
  // One question serves all the waiting notes, and it is not repeated after a failure.
  if (asked_) return;
  asked_ = true;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(method("GetCapabilities"), CALL_TIMEOUT_MS), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QStringList> reply = *w;
    // A server that cannot say what it shows still shows text.
    capabilities_ = reply.isError() ? QStringList{} : reply.value();
    if (reply.isError()) {
      logger(LOG_MAIN)->warn("notifications: GetCapabilities failed: {}", reply.error().message().toStdString());
    }
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& note : waiting) send(std::move(note));
  });
}

// Needs `capabilities_` to be set, since it is dereferenced unchecked; both callers make sure of
// that.
void DesktopNotifications::send(Waiting note) {
  const bool with_actions = capabilities_->contains("actions") && !note.actions.empty();
  QDBusMessage call = method("Notify");
  // The order and the types are fixed by the Notify signature, hence the explicit uint and
  // QString; the zero id asks for a new notification instead of replacing one.
  call << QString("Dorlix") << uint(0) << QString() << QString("Dorlix")
       << notification_body(note.text, capabilities_->contains("body-markup"))
       << (with_actions ? notification_actions(note.actions) : QStringList{})
       << QVariantMap{{"desktop-entry", QString("org.dorlix.Dorlix")}} << note.timeout_ms;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, CALL_TIMEOUT_MS), this);
  auto actions = with_actions ? std::move(note.actions) : std::vector<ToastAction>{};
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                   [this, actions = std::move(actions)](QDBusPendingCallWatcher* w) mutable {
                     w->deleteLater();
                     QDBusPendingReply<uint> reply = *w;
                     if (reply.isError()) {
                       // Only the first failure is logged, so a missing server does not add a line
                       // per toast.
                       if (!failure_logged_) {
                         failure_logged_ = true;
                         logger(LOG_MAIN)->warn("notifications: Notify failed: {}",
                                                reply.error().message().toStdString());
                       }
                       return;
                     }
                     // The id is known only from this reply, so the buttons travel in the lambda
                     // until now; notes without buttons need no entry.
                     if (!actions.empty()) shown_[reply.value()] = std::move(actions);
                   });
}

void DesktopNotifications::on_action_invoked(uint id, const QString& key) {
  auto it = shown_.find(id);
  if (it == shown_.end()) return;
  bool ok = false;
  const auto index = key.toULongLong(&ok);
  // With two buttons "1" passes, while "2" and keys that are not numbers are ignored and leave the
  // entry in place.
  if (!ok || index >= it->second.size()) return;  // "default" and other keys of the server's own
  // Taken out first: a server that repeats the signal must not run a button twice.
  const std::function<void()> callback = it->second[index].callback;
  // Erasing destroys the stored actions, so the callback was copied out beforehand.
  shown_.erase(it);
  if (!callback) return;
  // Exceptions stop here because the slot is called from Qt's event handling, which they must not
  // pass through.
  try {
    callback();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("notification action failed: {}", e.what());
  } catch (...) {
    logger(LOG_MAIN)->error("notification action failed");
  }
}

// A closed notification can no longer run a button; an id without an entry is harmless.
void DesktopNotifications::on_closed(uint id, uint) { shown_.erase(id); }

// Kinds other than "error" are dropped, and the hide delay is ignored.
void NotifiedStatus::set_status(const std::string& kind, const std::string& text, int) {
  if (kind == "error" && notify_) notify_(text);
}

}  // namespace dorlix
