/*
 * Talks to the desktop portal over D-Bus. PortalBus owns a private connection and makes blocking
 * calls on it; PortalRequest handles methods whose result comes later as a Response signal. A
 * request subscribes to its predicted path, makes the call, and ends on the first of a Response,
 * an error reply or a timeout. All three go through finish(), which calls the callback once and
 * schedules the object's deletion. The free functions do the version query and the registration on
 * whatever connection they are given.
 */
#include "platform/linux/portal_bus.h"

#include "core/log.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QRandomGenerator>

#include <atomic>
#include <mutex>

namespace dorlix {
namespace {

// Process-wide counters that keep connection names and tokens distinct; both are used from 1
// upwards.
std::atomic<int> connection_count{0};
std::atomic<int> token_count{0};

// True when the method, interface, object or service does not exist, as opposed to a call that was
// received and refused.
bool is_missing(const QDBusMessage& reply) {
  static const QStringList missing = {
      "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownInterface",
      "org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.ServiceUnknown"};
  return missing.contains(reply.errorName());
}

}  // namespace

// Fields are written in the order in which operator>> reads them; change both together.
QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& shortcut) {
  out.beginStructure();
  out << shortcut.id << shortcut.info;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& shortcut) {
  in.beginStructure();
  in >> shortcut.id >> shortcut.info;
  in.endStructure();
  return in;  // NOLINT(bugprone-return-const-ref-from-parameter): a stream operator returns its stream
}

// QtDBus can carry these types only after registration. call_once lets every PortalBus constructor
// ask for it, from any thread.
void register_portal_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcuts>();
  });
}

// For logs and messages, for example "CreateSession: the user cancelled it (response 1)".
std::string PortalResponse::describe(const QString& method) const {
  QString text;
  switch (outcome) {
    case Outcome::success: text = "succeeded"; break;
    case Outcome::cancelled: text = QString("the user cancelled it (response %1)").arg(code); break;
    case Outcome::ended: text = QString("the portal ended it (response %1)").arg(code); break;
    case Outcome::error: text = "failed: " + error; break;
    case Outcome::timeout: text = "no answer in time"; break;
  }
  return (method + ": " + text).toStdString();
}

// Takes a handle sent as an object path or as a plain string. QVariant does not turn an object
// path into a string by itself, hence the check.
QString path_or_string(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
  return value.toString();
}

// A dictionary nested in a message arrives still packed as a QDBusArgument and has to be unpacked
// by a cast; toMap() alone would give an empty map.
QVariantMap vardict(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<QDBusArgument>())
    return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
  return value.toMap();
}

// connectToBus() returns the existing connection when the name is taken, so the number is what
// makes this one private. name_ has to be initialised before connection_, which uses it.
PortalBus::PortalBus(const std::string& bus_address)
    : name_(QString("dorlix-portal-%1").arg(connection_count.fetch_add(1) + 1)),
      connection_(bus_address.empty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_)
                                      : QDBusConnection::connectToBus(QString::fromStdString(bus_address), name_)) {
  register_portal_types();
}

PortalBus::~PortalBus() {
  // The bus connection closes only when the last QDBusConnection referring to it is gone, so the
  // member lets go first. A PortalRequest still alive holds its own copy and keeps it open.
  connection_ = QDBusConnection(QString());
  QDBusConnection::disconnectFromBus(name_);
}

// Becomes the last element of an object path, so it uses only letters, digits and an underscore.
QString PortalBus::new_token() {
  return QString("dorlix%1_%2").arg(token_count.fetch_add(1) + 1).arg(QRandomGenerator::global()->generate());
}

// Predicts the path the portal will use: sender ":1.42" becomes "1_42", giving
// PORTAL_PATH/request/1_42/token. Knowing it beforehand lets a request subscribe before it calls.
QString PortalBus::request_path(const QString& token) const {
  QString sender = connection_.baseService();
  sender.remove(0, sender.startsWith(':') ? 1 : 0).replace('.', '_');
  return PORTAL_PATH + "/request/" + sender + "/" + token;
}

// Same sender rule as request_path(), under "session".
QString PortalBus::session_path(const QString& token) const {
  QString sender = connection_.baseService();
  sender.remove(0, sender.startsWith(':') ? 1 : 0).replace('.', '_');
  return PORTAL_PATH + "/session/" + sender + "/" + token;
}

// Blocks the calling thread for up to timeout_ms. Failures come back as an error message rather
// than an exception, so callers must check the reply's type.
QDBusMessage PortalBus::call(const QString& interface, const QString& method, const QVariantList& args,
                             int timeout_ms) {
  QDBusMessage message = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, interface, method);
  message.setArguments(args);
  return connection_.call(message, QDBus::Block, timeout_ms);
}

uint32_t PortalBus::version(const QString& interface, int timeout_ms) {
  return portal_version_on(connection_, interface, timeout_ms);
}

RegisterResult PortalBus::register_app_id(const std::string& app_id, int timeout_ms) {
  return register_app_id_on(connection_, app_id, timeout_ms);
}

void PortalBus::close_session(const QString& session_path, int timeout_ms) {
  if (session_path.isEmpty() || !connected()) return;
  // Waits for the answer: a message still queued when the connection closes would be lost.
  connection_.call(QDBusMessage::createMethodCall(PORTAL_SERVICE, session_path, PORTAL_SESSION, "Close"), QDBus::Block,
                   timeout_ms);
}

// Returns 0 for no connection, an error reply or a value that is not a number, so callers cannot
// tell these apart.
uint32_t portal_version_on(QDBusConnection& connection, const QString& interface, int timeout_ms) {
  if (!connection.isConnected()) return 0;
  QDBusMessage message =
      QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get");
  message.setArguments({interface, QStringLiteral("version")});
  const QDBusMessage reply = connection.call(message, QDBus::Block, timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
  // Properties.Get wraps its result in a variant, which has to be opened before the number can be
  // read.
  const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
  bool ok = false;
  const uint version = value.toUInt(&ok);
  return ok ? version : 0;
}

RegisterResult register_app_id_on(QDBusConnection& connection, const std::string& app_id, int timeout_ms) {
  auto log = logger(LOG_MAIN);
  if (!connection.isConnected()) return RegisterResult::failed;
  QDBusMessage message = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, HOST_REGISTRY, "Register");
  message.setArguments({QString::fromStdString(app_id), QVariantMap()});
  const QDBusMessage reply = connection.call(message, QDBus::Block, timeout_ms);
  if (reply.type() == QDBusMessage::ReplyMessage) {
    log->info("portal: registered as {}", app_id);
    return RegisterResult::registered;
  }
  // Checked before the error text, so a portal without the Registry yields not_offered instead of
  // a warning.
  if (is_missing(reply)) {
    log->debug("portal: no host Registry ({})", reply.errorName().toStdString());
    return RegisterResult::not_offered;
  }
  // The Registry refuses a second registration of the same connection with a plain Failed.
  if (reply.errorMessage().contains("already", Qt::CaseInsensitive)) {
    log->debug("portal: application id already registered");
    return RegisterResult::already_registered;
  }
  log->warn("portal: registering {} failed: {} {}", app_id, reply.errorName().toStdString(),
            reply.errorMessage().toStdString());
  return RegisterResult::failed;
}

// Created by start() and deletes itself through finish(), unless its parent is destroyed sooner.
PortalRequest::PortalRequest(QDBusConnection connection, QString method, Done done, QObject* parent)
    : QObject(parent),
      connection_(std::move(connection)),
      method_(std::move(method)),
      done_(std::move(done)),
      timer_(this) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &PortalRequest::on_timeout);
}

void PortalRequest::start(PortalBus& bus, QObject* parent, const QString& interface, const QString& method,
                          QVariantList args, int timeout_ms, Done done) {
  auto* request = new PortalRequest(bus.connection(), method, std::move(done), parent);
  const QString token = PortalBus::new_token();
  // The last argument must be the options map: {session, options} goes out as {session, options
  // with handle_token}. With no arguments a new map is sent alone.
  QVariantMap options = args.isEmpty() ? QVariantMap() : args.takeLast().toMap();
  options.insert("handle_token", token);
  args.append(options);
  // Subscribed before the call goes out, because the Response could otherwise arrive before anyone
  // listens.
  request->watch(bus.request_path(token));
  QDBusMessage message = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, interface, method);
  message.setArguments(args);
  auto* watcher = new QDBusPendingCallWatcher(bus.connection().asyncCall(message, timeout_ms), request);
  connect(watcher, &QDBusPendingCallWatcher::finished, request, &PortalRequest::on_reply);
  // The call's own timeout covers only the method reply; this timer covers the wait for the
  // Response, including the time a dialog stays open.
  request->timer_.start(timeout_ms);
}

void PortalRequest::watch(const QString& path) {
  path_ = path;
  connection_.connect(PORTAL_SERVICE, path_, PORTAL_REQUEST, "Response", this, SLOT(on_response(QDBusMessage)));
}

void PortalRequest::unwatch() {
  if (path_.isEmpty()) return;
  // Must repeat the arguments used in watch(), or the subscription would not be found and would
  // stay.
  connection_.disconnect(PORTAL_SERVICE, path_, PORTAL_REQUEST, "Response", this, SLOT(on_response(QDBusMessage)));
}

void PortalRequest::on_response(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  PortalResponse response;
  response.code = args.value(0).toUInt();
  response.results = vardict(args.value(1));
  // 0 is success and 1 a cancel by the user; any other code, such as 2, counts as ended by the
  // portal.
  response.outcome = response.code == 0   ? PortalResponse::Outcome::success
                     : response.code == 1 ? PortalResponse::Outcome::cancelled
                                          : PortalResponse::Outcome::ended;
  finish(response);
}

void PortalRequest::on_reply(QDBusPendingCallWatcher* watcher) {
  watcher->deleteLater();
  // The Response can overtake the method reply; then the request is already finished and the reply
  // adds nothing.
  if (finished_) return;
  const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
  if (reply.isError()) {
    PortalResponse response;
    response.error = reply.error().name() + " " + reply.error().message();
    finish(response);
    return;
  }
  const QString handle = reply.value().path();
  // The portal may answer with another path than the predicted one. The subscription then moves
  // there, since the Response will come from that object.
  if (handle != path_) {
    unwatch();
    watch(handle);
  }
}

void PortalRequest::on_timeout() {
  if (finished_) return;
  logger(LOG_MAIN)->debug("portal: {} got no Response on {}", method_.toStdString(), path_.toStdString());
  // The portal may still be showing a dialog: ask it to drop the request.
  connection_.asyncCall(QDBusMessage::createMethodCall(PORTAL_SERVICE, path_, PORTAL_REQUEST, "Close"));
  PortalResponse response;
  response.outcome = PortalResponse::Outcome::timeout;
  finish(response);
}

// The first outcome wins; later ones return at the flag.
void PortalRequest::finish(const PortalResponse& response) {
  if (finished_) return;
  finished_ = true;
  timer_.stop();
  unwatch();
  // Deferred, because this runs inside the object's own slots.
  deleteLater();
  // Moved to a local, so the function stays alive even if the callback destroys the parent and
  // this request with it.
  const Done done = std::move(done_);
  if (done) done(response);
}

}  // namespace dorlix
