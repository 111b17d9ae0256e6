#include "platform/clipboard.h"
#include "platform/key_sender.h"
#include "platform/linux/xtest_key_sender.h"

#include "core/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>

#include <cstdlib>

// Last: Xlib's macros (None, Bool) would clash with names in the headers above.
#include "x11_keys_fixture.h"

using dorlix::test::KeyboardGroups;
using dorlix::test::read_file;
using dorlix::test::run_on_worker;
using dorlix::test::TempDir;
using dorlix::test::wait_until;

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
      {"ctrl+enter", Qt::ControlModifier}, {"enter", Qt::NoModifier},   {"CTRL_ENTER", Qt::ControlModifier},
      {"", Qt::NoModifier},                {"Ctrl+Enter", Qt::ControlModifier}, {"shift+enter", Qt::NoModifier},
  };
  for (const auto& c : cases) {
    field.presses.clear();
    sender->send_submit(c.setting);
    ASSERT_TRUE(wait_until([&] {
      return !field.presses.empty() && field.presses.back().key == Qt::Key_Return;
    })) << "'" << c.setting << "'";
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
  EXPECT_NE(log.find("ERROR dorlix.rec | ctrl+v send failed: cannot open X display 'no-display-here'\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR dorlix.rec | auto-submit send failed: "), std::string::npos) << log;
  // The Ctrl tap stays silent: two lines only.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}
