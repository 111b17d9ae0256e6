// Toasts as desktop notifications, against a stand-in notification server on a private bus.
#include "shell/desktop_notifications.h"
#include "shell/toast.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <mutex>
#include <string>
#include <vector>

using namespace dorlix;

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";

// Runs the calling thread's event loop in short slices until pred holds or the time is up. D-Bus
// replies and signals reach their receivers only while events are processed, so a plain sleep
// would never see them. The last check after the loop counts a condition that came true during the
// final slice.
template <class Pred>
bool pump_until(Pred pred, int timeout_ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    if (pred()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return pred();
}

// Uses a predicate that never holds, so the full time passes with events still being handled. It
// serves the checks that nothing happens, where there is no condition to wait for.
void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// Answers GetCapabilities with what the test says, and Notify with increasing ids; keeps every Notify.
class FakeServer : public QDBusVirtualObject {
 public:
  explicit FakeServer(QStringList capabilities) : capabilities_(std::move(capabilities)) {}

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == "GetCapabilities") {
      connection.send(message.createReply(QVariant(capabilities_)));
      return true;
    }
    if (message.member() == "Notify") {
      // The lock lets a message be recorded on one thread while the test polls calls() on another.
      std::lock_guard lock(mutex_);
      calls_.push_back(message.arguments());
      // The id is taken after the push, so the first Notify gets 101 and the second 102. The
      // action test counts on that 101.
      connection.send(message.createReply(QVariant::fromValue(uint(100 + calls_.size()))));
      return true;
    }
    // False tells Qt that the message was not handled here.
    return false;
  }
  QString introspect(const QString&) const override { return {}; }

  // Returns a copy made under the lock, so a test can index into it while new calls arrive.
  std::vector<QList<QVariant>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  QStringList capabilities_;
  std::mutex mutex_;
  std::vector<QList<QVariant>> calls_;
};

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, which is why it looks at the
    // process state first.
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "needs dbus-daemon";
    // Without forking, the daemon stays the child that terminate() reaches. The address goes to
    // descriptor 1, its standard output, and is read from there below.
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon_.waitForStarted(5000));
    ASSERT_TRUE(pump_until([&] { return daemon_.canReadLine(); })) << "dbus-daemon printed no address";
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }

  void TearDown() override {
    // Qt keeps a named connection in its own registry until it is dropped by name, so destroying
    // the QDBusConnection objects is not enough.
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    if (daemon_.state() != QProcess::NotRunning) {
      daemon_.terminate();
      daemon_.waitForFinished(3000);
    }
  }

  // Records the name for TearDown before connecting. Names must differ within a test, because Qt
  // looks connections up by name and would hand back the one already open.
  QDBusConnection connect(const QString& name) {
    names_ << name;
    QDBusConnection bus = QDBusConnection::connectToBus(address_, name);
    EXPECT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    return bus;
  }

  // The server on a connection of its own, owning the well-known name; a previous one goes away.
  FakeServer& serve(QStringList capabilities) {
    // Closing the old connection gives up the service name, so that the new one can own it. The
    // reference returned by an earlier call dies with the old server a few lines below.
    if (server_) QDBusConnection::disconnectFromBus(server_name_);
    // names_ grows with each connect(), so the number does not repeat: "server0" first, then
    // "server2" once a client has connected in between.
    server_name_ = QString("server%1").arg(names_.size());
    server_ = std::make_unique<FakeServer>(std::move(capabilities));
    QDBusConnection bus = connect(server_name_);
    // The object is registered before the name is claimed, so whoever sees the name owned also
    // finds something answering at the path.
    EXPECT_TRUE(bus.registerVirtualObject(PATH, server_.get(), QDBusConnection::SingleNode));
    EXPECT_TRUE(bus.registerService(SERVICE));
    return *server_;
  }

  // SERVICE doubles as the interface name here. The sender is whichever connection is passed in,
  // which lets one helper play both the server and a stranger.
  static void emit_action(QDBusConnection bus, uint id, const QString& key) {
    QDBusMessage signal = QDBusMessage::createSignal(PATH, SERVICE, "ActionInvoked");
    signal << id << key;
    bus.send(signal);
  }

  QProcess daemon_;
  QString address_;
  QStringList names_;
  QString server_name_;
  std::unique_ptr<FakeServer> server_;
};

// Expected actions alternate key and label, the key being the button's index: "0", "Так", "1",
// "Ні". Without the "actions" capability the list is empty, and the body is escaped only when the
// server announces "body-markup".
TEST_F(DesktopNotificationsTest, NotifyCarriesTextAndButtonsAsTheServerCanShowThem) {
  struct Case {
    const char* name;
    QStringList capabilities;
    std::string text;
    QString body;
    QStringList actions;
  };
  const std::vector<Case> cases = {
      {"actions shown", {"body", "actions"}, "Розмова?\nЗаписати", "Розмова?\nЗаписати", {"0", "Так", "1", "Ні"}},
      {"text only", {"body"}, "Розмова?", "Розмова?", {}},
      {"markup escaped",
       {"body", "body-markup", "actions"},
       "a < b & <i>c</i>",
       "a &lt; b &amp; &lt;i&gt;c&lt;/i&gt;",
       {"0", "Так", "1", "Ні"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and its own client, so capabilities learned in one case cannot
    // carry over to the next.
    FakeServer& server = serve(c.capabilities);
    DesktopNotifications notifications(connect(QString("client_") + c.name));
    notifications.notify(c.text, {{"Так", [] {}, true}, {"Ні", nullptr, false}}, 12000);
    ASSERT_TRUE(pump_until([&] { return server.calls().size() == 1; }));
    const QList<QVariant> args = server.calls().front();
    // Arguments 2 and 6, the icon and the hints, are left unchecked below.
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString(), "Dorlix");  // app name
    EXPECT_EQ(args[1].toUInt(), 0u);          // a new notification, replacing none
    EXPECT_EQ(args[3].toString(), "Dorlix");  // summary
    EXPECT_EQ(args[4].toString(), c.body);
    EXPECT_EQ(args[5].toStringList(), c.actions);
    EXPECT_EQ(args[7].toInt(), 12000);
  }
}

TEST_F(DesktopNotificationsTest, ActionRunsItsButtonOnceOnTheGuiThreadAndOnlyFromTheServer) {
  FakeServer& server = serve({"body", "actions"});
  DesktopNotifications notifications(connect("client"));
  int first = 0, second = 0;
  bool on_gui_thread = false;
  notifications.notify("Зупинити запис?", {{"Зупинити", [&] { ++first; }, true},
                                           {"Ні",
                                            [&] {
                                              ++second;
                                              on_gui_thread = QThread::currentThread() == qApp->thread();
                                            },
                                            false}});
  ASSERT_TRUE(pump_until([&] { return server.calls().size() == 1; }));
  const uint id = 101;
  pump_for(200);  // the Notify reply, with the id, reaches the client

  // The same signal from someone other than the server runs nothing.
  emit_action(connect("stranger"), id, "1");
  // Id and key are both valid here, so the sender is the only thing that can make the client
  // ignore the signal.
  pump_for(300);
  EXPECT_EQ(second, 0) << "a signal from another connection ran a button";

  // Another notification's id, and a key of the server's own, run nothing either.
  QDBusConnection server_bus = QDBusConnection(server_name_);
  emit_action(server_bus, id + 7, "1");
  emit_action(server_bus, id, "default");
  pump_for(300);
  EXPECT_EQ(first + second, 0);

  // A server that repeats the signal still runs the button once.
  emit_action(server_bus, id, "1");
  emit_action(server_bus, id, "1");
  emit_action(server_bus, id, "0");
  ASSERT_TRUE(pump_until([&] { return second > 0; }));
  // The first run ends the wait above; this one gives the repeated "1" and the late "0" time to
  // arrive before the counts are checked.
  pump_for(300);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(first, 0) << "a second button of the same notification ran after the first";
  EXPECT_TRUE(on_gui_thread);
}

TEST_F(DesktopNotificationsTest, WithoutAServerNothingShowsAndTheLaterServerIsStillUsed) {
  DesktopNotifications notifications(connect("client"));
  notifications.notify("перша");
  pump_for(500);  // GetCapabilities fails: no one owns the name
  FakeServer& server = serve({"body"});
  notifications.notify("друга");
  ASSERT_TRUE(pump_until([&] { return !server.calls().empty(); }));
  // Leaves time for a late delivery of the first text, which would make the count two.
  pump_for(200);
  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(server.calls().front()[4].toString(), "друга");
}

TEST(NotifiedStatus, OnlyErrorsBecomeNotifications) {
  std::vector<std::string> shown;
  NotifiedStatus status([&](const std::string& text) { shown.push_back(text); });
  // Each kind is also passed as its text, so a status that slipped through would show up by name
  // in the failure message.
  for (const char* kind : {"recording", "transcribing", "done", "idle"}) status.set_status(kind, kind);
  status.hide_status();
  status.set_status("error", "Помилка: мережа");
  EXPECT_EQ(shown, std::vector<std::string>{"Помилка: мережа"});
}

TEST(ToastFallback, TakesEveryToastWhileSetAndLetsGoWhenCleared) {
  std::vector<std::string> texts;
  std::size_t buttons = 0;
  set_toast_fallback([&](const std::string& text, std::vector<ToastAction> actions, int) {
    texts.push_back(text);
    buttons += actions.size();
  });
  show_toast(nullptr, "без вікна", {{"Так", nullptr, true}});
  // An empty function removes the fallback. The lambda holds references to this test's locals, so
  // it must not stay set after the test returns.
  set_toast_fallback({});
  show_toast(nullptr, "після", {});
  EXPECT_EQ(texts, std::vector<std::string>{"без вікна"});
  EXPECT_EQ(buttons, 1u);
}

}  // namespace
