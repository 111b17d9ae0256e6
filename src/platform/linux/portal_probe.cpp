#include "core/log.h"
#include "platform/linux/portal_bus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

namespace dorlix {

PortalVersions probe_portals_on(const std::string& bus_address, int timeout_ms) {
  PortalVersions versions;
  // QtDBus without an application object warns and may drop replies; nothing offered then.
  if (!QCoreApplication::instance()) return versions;
  PortalBus bus(bus_address);
  if (!bus.connected()) {
    logger(LOG_MAIN)->info("portal: no session bus to probe");
    return versions;
  }
  versions.global_shortcuts = bus.version(GLOBAL_SHORTCUTS, timeout_ms);
  versions.remote_desktop = bus.version(REMOTE_DESKTOP, timeout_ms);
  versions.clipboard = bus.version(CLIPBOARD_PORTAL, timeout_ms);
  QDBusMessage introspect =
      QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, "org.freedesktop.DBus.Introspectable", "Introspect");
  const QDBusMessage reply = bus.connection().call(introspect, QDBus::Block, timeout_ms);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    versions.host_registry = reply.arguments().first().toString().contains("\"" + HOST_REGISTRY + "\"");
  } else {
    versions.host_registry = bus.version(HOST_REGISTRY, timeout_ms) > 0;
  }
  return versions;
}

PortalVersions probe_portals(int timeout_ms) { return probe_portals_on({}, timeout_ms); }

RegisterResult register_portal_app_id(const std::string& app_id, const std::string& bus_address, int timeout_ms) {
  if (!QCoreApplication::instance()) return RegisterResult::failed;
  if (bus_address.empty()) {
    QDBusConnection shared = QDBusConnection::sessionBus();
    return register_app_id_on(shared, app_id, timeout_ms);
  }
  // A connection of its own stays open under a fixed name, so that the portal calls which
  // follow can be made on it: QDBusConnection("dorlix-registered:" + address).
  const QString name = "dorlix-registered:" + QString::fromStdString(bus_address);
  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus_address), name);
  return register_app_id_on(connection, app_id, timeout_ms);
}

}  // namespace dorlix
