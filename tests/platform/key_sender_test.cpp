#include "platform/clipboard.h"
#include "platform/key_listener.h"
#include "platform/key_sender.h"
#include "platform/linux/xtest_key_sender.h"

#include "core/log.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

// Last: Xlib's macros (None, Bool) would clash with names in the headers above.
#include "x11_keys_fixture.h"

using dorlix::test::DisplayVariable;
using dorlix::test::KeyboardGroups;
using dorlix::test::read_file;
using dorlix::test::run_on_worker;
using dorlix::test::TempDir;
using dorlix::test::wait_until;
using dorlix::test::Xvfb;

namespace {

struct PressedKey {
  int key;
  Qt::KeyboardModifiers modifiers;
};

// A text field that remembers every key it was given.
class RecordingField : public QLineEdit {
 public:
  std::vector<PressedKey> presses;
  std::vector<int> releases;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    presses.push_back({event->key(), event->modifiers()});
    QLineEdit::keyPressEvent(event);
  }
  void keyReleaseEvent(QKeyEvent* event) override {
    releases.push_back(event->key());
    QLineEdit::keyReleaseEvent(event);
  }
};

class FocusedField : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    field.resize(400, 40);
    field.show();
    field.activateWindow();
    field.setFocus();
    // Qt asks a window manager for the focus when the root window names one; a manager that
    // an earlier test left behind on the shared display would never answer. Take it directly.
    if (Display* x = XOpenDisplay(nullptr)) {
      XSetInputFocus(x, field.winId(), RevertToParent, CurrentTime);
      XCloseDisplay(x);
    }
    ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == &field && field.isActiveWindow(); }))
        << "the test window did not get the keyboard focus";
    sender = dorlix::make_system_key_sender();
  }

  RecordingField field;
  std::unique_ptr<dorlix::KeySender> sender;
};

// Reads the clipboard the way another program would; the GUI loop must keep answering.
std::string clipboard_seen_by_xclip() {
  QProcess xclip;
  xclip.start("xclip", {"-selection", "clipboard", "-o"});
  if (!xclip.waitForStarted(3000)) return "<xclip missing>";
  wait_until([&] { return xclip.state() == QProcess::NotRunning; });
  return xclip.readAllStandardOutput().toStdString();
}

}  // namespace

TEST_F(FocusedField, TextSetFromAWorkerIsPastedAndVisibleToOtherPrograms) {
  for (const std::string text : {"Привіт, світ! 👋", "line one\nline two", "plain"}) {
    field.clear();
    bool set = false;
    EXPECT_TRUE(run_on_worker([&] {
      set = dorlix::set_clipboard_text(text);
      sender->send_ctrl_v();
    }));
    EXPECT_TRUE(set);
    const QString expected = QString::fromStdString(text);
    EXPECT_TRUE(wait_until([&] { return field.text() == expected; })) << field.text().toStdString();
    EXPECT_EQ(clipboard_seen_by_xclip(), text);
  }
}

TEST_F(FocusedField, ClipboardSetOnTheGuiThreadDoesNotWaitForItself) {
  EXPECT_TRUE(dorlix::set_clipboard_text("від GUI", 100));
  sender->send_ctrl_v();
  EXPECT_TRUE(wait_until([&] { return field.text() == "від GUI"; })) << field.text().toStdString();
}

TEST_F(FocusedField, SubmitKeyFollowsTheSetting) {
  int returns = 0;
  QObject::connect(&field, &QLineEdit::returnPressed, [&] { ++returns; });
  // Modifier cases come before plain ones, so a Ctrl left held down would show up.
  const struct {
    std::string setting;
    Qt::KeyboardModifiers modifiers;
  } cases[] = {
      {"ctrl+enter", Qt::ControlModifier}, {"enter", Qt::NoModifier},
      {"CTRL_ENTER", Qt::ControlModifier}, {"", Qt::NoModifier},
      {"Ctrl+Enter", Qt::ControlModifier}, {"shift+enter", Qt::NoModifier},
  };
  for (const auto& c : cases) {
    field.presses.clear();
    sender->send_submit(c.setting);
    ASSERT_TRUE(wait_until([&] { return !field.presses.empty() && field.presses.back().key == Qt::Key_Return; }))
        << "'" << c.setting << "'";
    EXPECT_EQ(field.presses.back().modifiers, c.modifiers) << "'" << c.setting << "'";
  }
  EXPECT_GT(returns, 0);
}

TEST_F(FocusedField, CtrlTapPressesAndReleasesCtrlOnly) {
  field.presses.clear();
  field.releases.clear();
  sender->tap_ctrl();
  ASSERT_TRUE(wait_until([&] { return !field.releases.empty(); }));
  ASSERT_EQ(field.presses.size(), 1u);
  EXPECT_EQ(field.presses[0].key, Qt::Key_Control);
  EXPECT_EQ(field.releases, std::vector<int>{Qt::Key_Control});
  EXPECT_TRUE(field.text().isEmpty());
}

// With the Ukrainian group active the V key gives Cyrillic "м"; the paste must still arrive,
// without the sender switching the group the way xdotool does.
TEST_F(FocusedField, PasteWorksWithTheUkrainianGroupActive) {
  KeyboardGroups groups("us,ua");
  ASSERT_TRUE(groups.layout_set());
  const std::optional<int> group = groups.lock(1);
  ASSERT_TRUE(group);

  EXPECT_TRUE(run_on_worker([&] {
    dorlix::set_clipboard_text("розкладка");
    sender->send_ctrl_v();
  }));
  const bool pasted = wait_until([&] { return field.text() == "розкладка"; });
  groups.restore();

  EXPECT_EQ(*group, 1);
  EXPECT_TRUE(pasted) << field.text().toStdString();
}

TEST(KeySender, FailuresAreLoggedNeverThrown) {
  TempDir dir;
  dorlix::setup_logging(dir / "dorlix.log", false);
  // No colon: Xlib refuses the name itself, so no X server anywhere can answer to it.
  auto sender = dorlix::make_xtest_key_sender("no-display-here");
  EXPECT_NO_THROW(sender->send_ctrl_v());
  EXPECT_NO_THROW(sender->send_submit("ctrl+enter"));
  EXPECT_NO_THROW(sender->tap_ctrl());
  dorlix::flush_logs();
  const std::string log = read_file(dir / "dorlix.log");
  EXPECT_NE(log.find("ERROR dorlix.rec | ctrl+v send failed: cannot open X display 'no-display-here'\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR dorlix.rec | auto-submit send failed: "), std::string::npos) << log;
  // The Ctrl tap stays silent: two lines only.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

namespace {

// Keys as a display's own listener sees them: "enter down", "v up" (letters by what they type).
class KeysSeen {
 public:
  dorlix::PlatformKeyListener::Callback callback() {
    return [this](const dorlix::ListenerKey& key, dorlix::KeyAction action) {
      std::lock_guard lock(mutex_);
      const std::string name = key.key.empty() ? key.character : key.key;
      keys_.push_back(name + (action == dorlix::KeyAction::down ? " down" : " up"));
      cv_.notify_all();
    };
  }
  std::vector<std::string> wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return keys_.size() >= count; });
    return std::exchange(keys_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> keys_;
};

// The sender keeps one connection between keystrokes; these tests change what lies behind it.
class KeySenderOnItsOwnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X11 test rig (DISPLAY unset)";
    for (const char* tool : {"Xvfb", "xdotool", "setxkbmap"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << "needs " << tool;
    }
    dorlix::setup_logging(logs / "dorlix.log", false);
    ASSERT_TRUE(server.start_returnable());
    sender = dorlix::make_xtest_key_sender(server.name());
  }

  // The keys a listener on `display` hears while `send` runs, once `count` have come.
  std::vector<std::string> heard(const Xvfb& display, std::size_t count, const std::function<void()>& send) {
    const DisplayVariable variable(display.name());
    auto listener = dorlix::make_platform_key_listener(seen.callback());
    listener->start();
    send();
    std::vector<std::string> keys = seen.wait(count);
    listener->stop();
    return keys;
  }

  static bool set_layout(const Xvfb& display, const QStringList& layout) {
    QProcess tool;
    tool.start("setxkbmap", QStringList{"-display", QString::fromStdString(display.name())} + layout);
    return tool.waitForFinished(5000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
  }

  TempDir logs;
  Xvfb server;
  std::unique_ptr<dorlix::KeySender> sender;
  KeysSeen seen;
};

}  // namespace

// When the X server goes away, a keystroke must fail without ending the program, and once a
// server is back on the display the keys must reach it instead of vanishing into the dead
// connection.
TEST_F(KeySenderOnItsOwnDisplay, KeysReachADisplayThatCameBack) {
  const std::vector<std::string> enter = {"enter down", "enter up"};
  EXPECT_EQ(heard(server, 2, [&] { sender->send_submit("enter"); }), enter);

  server.kill();
  EXPECT_NO_THROW(sender->send_submit("enter"));
  EXPECT_NO_THROW(sender->send_ctrl_v());
  Xvfb again;
  ASSERT_TRUE(again.start(server.number()));
  EXPECT_EQ(heard(again, 2, [&] { sender->send_submit("enter"); }), enter);

  dorlix::flush_logs();
  const std::string log = read_file(logs / "dorlix.log");
  EXPECT_NE(log.find("ERROR dorlix.rec | auto-submit send failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR dorlix.rec | ctrl+v send failed: "), std::string::npos) << log;
}

// A layout loaded after the connection was made moves V to another key; the paste must press
// the key that types V now, not the one that did when the connection was made.
TEST_F(KeySenderOnItsOwnDisplay, PasteFollowsALayoutLoadedSinceTheLastKeystroke) {
  ASSERT_TRUE(set_layout(server, {"us"}));
  EXPECT_EQ(heard(server, 2, [&] { sender->tap_ctrl(); }), (std::vector<std::string>{"ctrl_l down", "ctrl_l up"}));
  ASSERT_TRUE(set_layout(server, {"us", "dvorak"}));
  EXPECT_EQ(heard(server, 4, [&] { sender->send_ctrl_v(); }),
            (std::vector<std::string>{"ctrl_l down", "v down", "v up", "ctrl_l up"}));
}
