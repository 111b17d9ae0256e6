#pragma once

#include "platform/portals.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

class QDBusPendingCallWatcher;

namespace dorlix {

inline const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString GLOBAL_SHORTCUTS = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
inline const QString REMOTE_DESKTOP = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
inline const QString CLIPBOARD_PORTAL = QStringLiteral("org.freedesktop.portal.Clipboard");
inline const QString HOST_REGISTRY = QStringLiteral("org.freedesktop.host.portal.Registry");
inline const QString PORTAL_REQUEST = QStringLiteral("org.freedesktop.portal.Request");
inline const QString PORTAL_SESSION = QStringLiteral("org.freedesktop.portal.Session");

// One element of BindShortcuts' a(sa{sv}): a shortcut id and its vardict.
struct PortalShortcut {
  QString id;
  QVariantMap info;
};
QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& shortcut);
using PortalShortcuts = QList<PortalShortcut>;
// Registers the types above with QtDBus; cheap after the first call.
void register_portal_types();

// How a portal request ended.
struct PortalResponse {
  enum class Outcome { success = 1, cancelled, ended, error, timeout };
  Outcome outcome = Outcome::error;
  uint32_t code = 2;
  QVariantMap results;
  QString error;  // the D-Bus error of the call itself

  bool ok() const { return outcome == Outcome::success; }
  // "CreateSession: the user cancelled it (response 1)".
  std::string describe(const QString& method) const;
};

// A binding's keys in the order they go down: modifiers first (ups run in reverse).
std::vector<std::string> keys_modifiers_first(const std::set<std::string>& keys);

// A value from a results vardict that may be a string or an object path (session_handle is
// documented as "s" by one interface and "o" by another).
QString path_or_string(const QVariant& value);
// a{sv} as QtDBus hands it over inside messages and variants.
QVariantMap vardict(const QVariant& value);

// One private connection to the bus, used on the portal thread only. Private, because the host
// Registry binds an application id to a connection and allows it only before any portal call on
// it; a shared connection another part of the program used first could no longer register.
class PortalBus {
 public:
  // Empty address: the session bus.
  explicit PortalBus(const std::string& bus_address);
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  bool connected() const { return connection_.isConnected(); }
  QDBusConnection& connection() { return connection_; }
  // A fresh token for handle_token / session_handle_token: a valid object path element.
  static QString new_token();
  // Where the portal puts the Request and Session objects for a token of this connection.
  QString request_path(const QString& token) const;
  QString session_path(const QString& token) const;

  // Blocking call on the portal object, bounded by `timeout_ms`.
  QDBusMessage call(const QString& interface, const QString& method, const QVariantList& args, int timeout_ms);
  // The interface's `version`, 0 when absent or on any error.
  uint32_t version(const QString& interface, int timeout_ms);
  RegisterResult register_app_id(const std::string& app_id, int timeout_ms);
  // Asks the portal to close a session, waiting at most `timeout_ms` for it to confirm.
  void close_session(const QString& session_path, int timeout_ms = 1000);

 private:
  QString name_;
  QDBusConnection connection_;
};

// Blocking host Registry call on any connection.
RegisterResult register_app_id_on(QDBusConnection& connection, const std::string& app_id, int timeout_ms);
uint32_t portal_version_on(QDBusConnection& connection, const QString& interface, int timeout_ms);

// A portal method that answers through a Request object. It subscribes to Response on the
// predictable request path before calling (a fast portal may answer before the method returns),
// follows the handle the reply names if it differs (portals before 0.9), and gives up after
// `timeout_ms`, closing the request. `done` runs once, on the portal thread, unless the parent
// goes first.
class PortalRequest : public QObject {
  Q_OBJECT
 public:
  using Done = std::function<void(const PortalResponse&)>;
  // `args` ends with the options vardict, which gains handle_token.
  static void start(PortalBus& bus, QObject* parent, const QString& interface, const QString& method, QVariantList args,
                    int timeout_ms, Done done);

 private Q_SLOTS:
  void on_response(const QDBusMessage& message);
  void on_reply(QDBusPendingCallWatcher* watcher);
  void on_timeout();

 private:
  PortalRequest(QDBusConnection connection, QString method, Done done, QObject* parent);
  void watch(const QString& path);
  void unwatch();
  void finish(const PortalResponse& response);

  QDBusConnection connection_;
  QString method_;
  QString path_;
  Done done_;
  QTimer timer_;
  bool finished_ = false;
};

}  // namespace dorlix

Q_DECLARE_METATYPE(dorlix::PortalShortcut)
