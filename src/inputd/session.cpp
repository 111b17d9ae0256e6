#include "inputd/session.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>

namespace dorlix::inputd {

namespace {

// Applies to each GetAll, and one query makes up to two of them.
constexpr int CALL_TIMEOUT_MS = 2000;
const QString LOGIN1 = QStringLiteral("org.freedesktop.login1");
const QString PROPERTIES = QStringLiteral("org.freedesktop.DBus.Properties");

// GetAll on one object; empty with `problem` set when the call fails.
QVariantMap get_all(const QString& path, const QString& interface, std::string& problem) {
  auto call = QDBusMessage::createMethodCall(LOGIN1, path, PROPERTIES, QStringLiteral("GetAll"));
  call << interface;
  QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, CALL_TIMEOUT_MS);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    problem = (path + ": " + reply.errorName() + " " + reply.errorMessage()).toStdString();
    return {};
  }
  return qdbus_cast<QVariantMap>(reply.arguments().first());
}

// Reads the object path out of an (so) or (uo) struct; the first member goes to `first`.
template <typename First>
QString struct_path(const QVariant& value, First& first) {
  QString path;
  // A missing property or one of another type gives an empty path, which callers treat as absent.
  if (!value.canConvert<QDBusArgument>()) return path;
  const auto arg = value.value<QDBusArgument>();
  QDBusObjectPath object;
  arg.beginStructure();
  arg >> first >> object;
  arg.endStructure();
  return object.path();
}

}  // namespace

SeatState query_seat0() {
  SeatState state;
  if (!QDBusConnection::systemBus().isConnected()) {
    state.problem = "no system bus";
    return state;
  }
  auto seat = get_all(QStringLiteral("/org/freedesktop/login1/seat/seat0"), LOGIN1 + ".Seat", state.problem);
  if (seat.isEmpty()) return state;
  QString session_id;
  QString session_path = struct_path(seat.value(QStringLiteral("ActiveSession")), session_id);
  if (session_path.isEmpty() || session_path == QStringLiteral("/")) {
    state.problem = "seat0 has no active session";
    return state;
  }
  auto session = get_all(session_path, LOGIN1 + ".Session", state.problem);
  if (session.isEmpty()) return state;
  uint uid = 0;
  if (struct_path(session.value(QStringLiteral("User")), uid).isEmpty()) {
    state.problem = "session without a user";
    return state;
  }
  state.known = true;
  state.uid = static_cast<uid_t>(uid);
  state.active =
      session.value(QStringLiteral("Active")).toBool() && !session.value(QStringLiteral("LockedHint")).toBool();
  return state;
}

}  // namespace dorlix::inputd
