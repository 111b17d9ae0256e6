// Dictation on a Wayland desktop: the rig's headless Sway with XWayland, a Wayland-native GTK
// field, and a real dorlix run as the rig's unprivileged user (Sway refuses root, and its binds
// call back into the program through that user's command socket).
#include "e2e_fixture.h"
#include "sway_session.h"

#include "core/json.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QStandardPaths>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

using namespace dorlix;
using namespace dorlix::test;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The node Sway's tree marks focused, or null.
const Json* focused_node(const Json& node) {
  if (node.value("focused", false)) return &node;
  for (const char* children : {"nodes", "floating_nodes"}) {
    if (!node.contains(children)) continue;
    for (const Json& child : node[children]) {
      if (const Json* found = focused_node(child)) return found;
    }
  }
  return nullptr;
}

// Pixels of a screenshot close to `color`, and the box they fill; with `before`, only those that
// were not that colour already (another window of the same colour stays out of it).
struct ColorArea {
  int pixels = 0;
  QRect box;
};

bool close_to(const QColor& c, const QColor& color, int tolerance) {
  return std::abs(c.red() - color.red()) <= tolerance && std::abs(c.green() - color.green()) <= tolerance &&
         std::abs(c.blue() - color.blue()) <= tolerance;
}

ColorArea find_color(const QImage& image, const QColor& color, int tolerance = 6, const QImage* before = nullptr) {
  ColorArea area;
  const bool compare = before && before->size() == image.size();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (!close_to(image.pixelColor(x, y), color, tolerance)) continue;
      if (compare && close_to(before->pixelColor(x, y), color, tolerance)) continue;
      ++area.pixels;
      area.box |= QRect(x, y, 1, 1);
    }
  }
  return area;
}

// A desktop's notification server: tells it shows actions, keeps every Notify's body and actions.
class NotificationServer : public QDBusVirtualObject {
 public:
  struct Shown {
    std::string body;
    QStringList actions;
  };

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == "GetCapabilities") {
      connection.send(message.createReply(QVariant(QStringList{"body", "actions"})));
      return true;
    }
    if (message.member() != "Notify" || message.arguments().size() != 8) return false;
    std::lock_guard lock(mutex_);
    shown_.push_back({message.arguments()[4].toString().toStdString(), message.arguments()[5].toStringList()});
    connection.send(message.createReply(QVariant::fromValue(uint(shown_.size()))));
    return true;
  }
  QString introspect(const QString&) const override { return {}; }

  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

class WaylandDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = SwaySession::from_rig();
    if (!rig || env_or("PULSE_SERVER").empty()) GTEST_SKIP() << "needs the rig's headless Sway (scripts/rig-up)";
    if (QStandardPaths::findExecutable("wtype").isEmpty()) GTEST_SKIP() << "needs wtype";
    sway = *rig;
    groq.on("POST", "/openai/v1/audio/transcriptions", [this](const Received&, httplib::Response& res) {
      ++requests;
      res.set_content(R"({"text": "Hello from Wayland."})", "application/json");
    });
    data = owned_folder(scratch, sway, "data");
    scripts = owned_folder(scratch, sway, "scripts");
    std::filesystem::copy_file(std::filesystem::path(TESTS_DIR) / "support" / "wayland_field.py", scripts / "field.py");
    ::chmod((scripts / "field.py").c_str(), 0755);
    if (::getuid() == 0 && !std::getenv("DORLIX_TEST_PROGRAM")) {
      // The build folder may sit where the Sway user cannot reach (a root-only home).
      std::filesystem::copy_file(program_under_test().toStdString(), scripts / "dorlix");
      ::chmod((scripts / "dorlix").c_str(), 0755);
      ::setenv("DORLIX_TEST_PROGRAM", (scripts / "dorlix").c_str(), 1);
      copied_program = true;
    }
  }

  void TearDown() override {
    app.reset();
    if (copied_program) ::unsetenv("DORLIX_TEST_PROGRAM");
    for (auto& p : clients) {
      p->terminate();
      if (!p->waitForFinished(3000)) p->kill();
    }
  }

  // The GTK field, focused: Sway gives a new window the focus.
  QProcess& start_field() {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment e = sway.env();
    e.insert("GDK_BACKEND", "wayland");
    p->setProcessEnvironment(e);
    QStringList all = sway.run_as() << "/usr/bin/python3" << QString::fromStdString((scripts / "field.py").string());
    p->start(all.front(), all.mid(1));
    clients.push_back(std::move(p));
    QProcess& field = *clients.back();
    EXPECT_TRUE(wait_for([&] { return read_field(field).find("ready") != std::string::npos; }, 15000))
        << "the GTK field never got the focus: " << field_output;
    return field;
  }

  std::string read_field(QProcess& field) {
    field_output += field.readAllStandardOutput().toStdString();
    return field_output;
  }

  void write_config(Json extra = Json::object()) {
    Json cfg = {{"groq_api_key", "gsk_e2e"},  {"groq_base_url", groq.url()},  {"startup_notice", false},
                {"auto_update_check", false}, {"call_detect_enabled", false}, {"show_overlay", false}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    write_file(data / "config.json", cfg.dump(2));
    if (::getuid() == 0) [[maybe_unused]]
      int rc = ::chown((data / "config.json").c_str(), sway.uid, sway.gid);
  }

  void start_dorlix() {
    app = std::make_unique<RunningDorlix>(data, sway.env(), sway.run_as());
    ASSERT_TRUE(app->ready()) << app->console() << app->log();
    ASSERT_TRUE(app->log_has("hotkeys: sway-ipc", 5000)) << app->log();
  }

  void wtype(const QStringList& args) { sway.run(QStringList{"wtype"} + args); }

  // The whole output as the Sway user sees it; a null image when grim fails.
  QImage screenshot(const std::string& name) {
    const auto path = scripts / (name + ".png");
    std::filesystem::remove(path);
    sway.run({"grim", QString::fromStdString(path.string())});
    return QImage(QString::fromStdString(path.string()));
  }

  Json sway_tree() {
    QProcess p;
    p.setProcessEnvironment(sway.env());
    QStringList all = sway.run_as() << "swaymsg"
                                    << "-r"
                                    << "-t"
                                    << "get_tree";
    p.start(all.front(), all.mid(1));
    p.waitForFinished(10000);
    return Json::parse(p.readAllStandardOutput().toStdString(), nullptr, false);
  }

  // Holds F8 while the speech plays. wtype's keys go up when it exits (its virtual keyboard goes
  // away), so one wtype process holds the key for the whole time.
  void hold_f8_and_speak(const std::string& raw) {
    QProcess holder;
    holder.setProcessEnvironment(sway.env());
    QStringList all = sway.run_as() << "wtype"
                                    << "-P"
                                    << "F8"
                                    << "-s"
                                    << "5500"
                                    << "-p"
                                    << "F8";
    holder.start(all.front(), all.mid(1));
    holder.waitForStarted(5000);
    pump_for(1200);  // the first block of a freshly opened stream arrives late on the rig
    speak(raw);
    holder.waitForFinished(15000);
  }

  bool field_shows(QProcess& field, const std::string& line, int timeout_ms) {
    return wait_for([&] { return read_field(field).find(line) != std::string::npos; }, timeout_ms);
  }

  SwaySession sway;
  TempDir scratch;
  TempDir media;
  std::filesystem::path data, scripts;
  FakeService groq;
  std::atomic<int> requests{0};
  std::unique_ptr<RunningDorlix> app;
  std::vector<std::unique_ptr<QProcess>> clients;
  std::string field_output;
  bool copied_program = false;
};

}  // namespace

TEST_F(WaylandDictation, HoldSpeakReleasePastesIntoAWaylandFieldAndEnterFollows) {
  write_config({{"auto_submit", true}});
  start_dorlix();  // first: on the headless rig the seat has a keyboard only once some virtual one exists
  QProcess& field = start_field();
  hold_f8_and_speak(speech_raw(media.path()));
  ASSERT_TRUE(field_shows(field, "text Hello from Wayland.", 20000)) << field_output << "\n" << app->log();
  EXPECT_TRUE(field_shows(field, "activate", 5000)) << "auto-submit's Enter did not reach the field\n" << app->log();
  EXPECT_EQ(requests.load(), 1);
  EXPECT_NE(app->log().find("sent through wayland-virtual-keyboard"), std::string::npos) << app->log();
}

TEST_F(WaylandDictation, DoubleTapRecordsHandsFreeAndEscCancels) {
  write_config();
  start_dorlix();
  QProcess& field = start_field();
  const std::string raw = speech_raw(media.path());
  // Each key report is a process Sway starts; a sanitizer build under a loaded test run can take
  // long enough to start that a tap no longer fits the 300/400 ms windows. A person taps again.
  const auto double_tap = [this] {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto starts = count(app->log(), "lock-mode: START via double-tap");
      pump_for(1000);  // past the windows of whatever came before
      wtype({"-P", "F8", "-s", "60", "-p", "F8", "-s", "120", "-P", "F8", "-s", "60", "-p", "F8"});
      if (wait_for([&] { return count(app->log(), "lock-mode: START via double-tap") > starts; }, 3000)) return true;
      pump_for(1500);  // a plain tap ran instead; let its short recording end
    }
    return false;
  };
  ASSERT_TRUE(double_tap()) << app->log();
  speak(raw);
  const int sent_before_stop = requests.load();
  wtype({"-P", "F8", "-s", "60", "-p", "F8"});
  ASSERT_TRUE(field_shows(field, "text Hello from Wayland.", 20000)) << field_output << "\n" << app->log();
  EXPECT_EQ(requests.load(), sent_before_stop + 1);

  // Esc is bound only while recording: it cancels, and nothing reaches the service.
  ASSERT_TRUE(double_tap()) << app->log();
  const int before = requests.load();
  pump_for(500);
  wtype({"-k", "Escape"});
  ASSERT_TRUE(app->log_has("CANCEL: скасовую поточний запис", 5000)) << app->log();
  pump_for(1500);
  EXPECT_EQ(requests.load(), before) << "a cancelled recording was sent";
}

TEST_F(WaylandDictation, WaylandTerminalGetsCtrlShiftV) {
  if (QStandardPaths::findExecutable("foot").isEmpty()) GTEST_SKIP() << "needs foot";
  write_config({{"auto_submit", true}});
  start_dorlix();
  const auto out = scripts / "terminal.txt";
  // foot's app_id is "foot"; what is pasted and submitted lands in the file through cat.
  auto p = std::make_unique<QProcess>();
  p->setProcessEnvironment(sway.env());
  QStringList all = sway.run_as() << "foot"
                                  << "--app-id=foot"
                                  << "sh"
                                  << "-c" << QString::fromStdString("cat > " + out.string());
  p->start(all.front(), all.mid(1));
  clients.push_back(std::move(p));
  pump_for(2000);
  hold_f8_and_speak(speech_raw(media.path()));
  ASSERT_TRUE(wait_for([&] { return read_file(out).find("Hello from Wayland.") != std::string::npos; }, 20000))
      << read_file(out) << "\n"
      << app->log();
  EXPECT_NE(app->log().find("terminal: ctrl+shift+v"), std::string::npos) << app->log();
}

// On XWayland the status pill is an X11 window: it must show where it does on X11, bottom centre
// above the Wayland window the user types in, without taking that window's keyboard focus.
TEST_F(WaylandDictation, OverlayShowsOverAWaylandFieldThatKeepsTheFocus) {
  if (sway.x_display.empty()) GTEST_SKIP() << "needs the rig's XWayland";
  if (QStandardPaths::findExecutable("grim").isEmpty()) GTEST_SKIP() << "needs grim";
  write_config({{"show_overlay", true}});
  start_dorlix();
  QProcess& field = start_field();
  const QImage before = screenshot("before");
  ASSERT_FALSE(before.isNull()) << "grim took no screenshot";
  // The recording pill's own colours: its dark red background and the red of its dot and wave.
  const QColor pill_background("#231619");
  const QColor pill_foreground("#ff6b6b");

  QProcess holder;
  holder.setProcessEnvironment(sway.env());
  QStringList all = sway.run_as() << "wtype"
                                  << "-P"
                                  << "F8"
                                  << "-s"
                                  << "5500"
                                  << "-p"
                                  << "F8";
  holder.start(all.front(), all.mid(1));
  holder.waitForStarted(5000);
  QImage during;
  ColorArea pill;
  ASSERT_TRUE(wait_for(
      [&] {
        during = screenshot("during");
        pill = find_color(during, pill_background, 6, &before);
        return pill.pixels > 500;
      },
      4000))
      << "no overlay on screen during the recording\n"
      << app->log();
  const Json tree = sway_tree();
  speak(speech_raw(media.path()));
  holder.waitForFinished(15000);

  // Where the program puts it: centred, its bottom 90 px above the output's bottom edge.
  const int centre_x = pill.box.left() + pill.box.width() / 2;
  EXPECT_NEAR(centre_x, during.width() / 2, 4)
      << "pill box " << pill.box.x() << "," << pill.box.y() << " " << pill.box.width() << "x" << pill.box.height();
  EXPECT_NEAR(pill.box.bottom() + 1, during.height() - 90, 4);
  EXPECT_GT(pill.box.width(), pill.box.height());
  const ColorArea dot = find_color(during.copy(pill.box), pill_foreground, 30);
  EXPECT_GT(dot.pixels, 10) << "the pill shows no red dot";

  // The field kept the focus while the pill showed.
  ASSERT_FALSE(tree.is_discarded()) << "swaymsg gave no tree";
  const Json* focused = focused_node(tree);
  ASSERT_NE(focused, nullptr) << tree.dump(1);
  EXPECT_EQ(focused->value("name", std::string()), "dorlix-field") << focused->dump(1);

  // And still receives keys: the dictation's text, then typing after it.
  ASSERT_TRUE(field_shows(field, "text Hello from Wayland.", 20000)) << field_output << "\n" << app->log();
  wtype({"-s", "300", " typed"});
  EXPECT_TRUE(field_shows(field, "text Hello from Wayland. typed", 5000)) << field_output;
}

// No XWayland at all: the program says so once, keeps running with no window of its own, and its
// toasts reach the desktop's notification server, buttons included.
TEST_F(WaylandDictation, WithoutXWaylandItSaysSoOnceAndToastsBecomeNotifications) {
  if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "needs dbus-daemon";
  // The session bus of the Sway user, open to this test's connection too.
  const auto bus_config = scripts / "bus.conf";
  write_file(bus_config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
             "<listen>unix:path=" +
                 (scripts / "bus").string() +
                 "</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  auto bus_daemon = std::make_unique<QProcess>();
  QStringList all = sway.run_as() << "dbus-daemon"
                                  << "--nofork"
                                  << "--print-address=1"
                                  << ("--config-file=" + QString::fromStdString(bus_config.string()));
  bus_daemon->start(all.front(), all.mid(1));
  ASSERT_TRUE(bus_daemon->waitForStarted(5000));
  ASSERT_TRUE(wait_for([&] { return bus_daemon->canReadLine(); }, 5000))
      << bus_daemon->readAllStandardError().toStdString();
  const QString address = QString::fromUtf8(bus_daemon->readLine()).trimmed();
  clients.push_back(std::move(bus_daemon));
  NotificationServer server;
  struct Disconnect {
    ~Disconnect() { QDBusConnection::disconnectFromBus("notification-server"); }
  } disconnect_before_the_server_goes;
  {
    QDBusConnection bus = QDBusConnection::connectToBus(address, "notification-server");
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    ASSERT_TRUE(bus.registerVirtualObject("/org/freedesktop/Notifications", &server, QDBusConnection::SingleNode));
    ASSERT_TRUE(bus.registerService("org.freedesktop.Notifications"));
  }

  write_config({{"show_overlay", true}, {"startup_notice", true}});
  QProcessEnvironment env = sway.env();
  env.remove("DISPLAY");
  env.insert("DBUS_SESSION_BUS_ADDRESS", address);
  app = std::make_unique<RunningDorlix>(data, env, sway.run_as());
  ASSERT_TRUE(app->ready()) << app->console() << app->log();
  ASSERT_TRUE(app->console_has("немає XWayland", 5000)) << app->console();
  EXPECT_TRUE(wait_for([&] { return server.shown().size() >= 2; }, 10000)) << app->log();
  pump_for(1500);
  EXPECT_EQ(app->process().state(), QProcess::Running) << app->console() << app->log();
  EXPECT_EQ(count(app->console(), "немає XWayland"), 1u) << app->console();

  int said = 0;
  bool notice_with_buttons = false;
  for (const auto& shown : server.shown()) {
    if (shown.body.find("немає XWayland") != std::string::npos) ++said;
    if (shown.body.find("Dorlix працює. Затисни") != std::string::npos) {
      notice_with_buttons = shown.actions.size() == 6 && shown.actions[3] == "Зрозуміло";
    }
  }
  EXPECT_EQ(said, 1) << "the missing XWayland should be told once";
  EXPECT_TRUE(notice_with_buttons) << "the start-up notice did not arrive as a notification with its three buttons";
}
