/*
 * Drives the real overlay window on a display and checks what a user would see: colours and
 * position from screenshots, the wave, hiding, the gear button and keyboard focus. The fixture
 * creates the overlay with two callbacks, one that feeds it the sound level and one that counts
 * openings of the settings. A status passed to show() appears once the event loop has run, so
 * tests wait for the window to carry it before they look at pixels.
 */
#include "shell/overlay.h"

#include "support/gui_helpers.h"
#include "shell/startup_notice.h"

#include "core/config.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

using dorlix::Overlay;
using dorlix::test::grab_from_screen;
using dorlix::test::pixel_is;
using dorlix::test::save_screenshot;

namespace {

class OverlayOnScreen : public ::testing::Test {
 protected:
  // The overlay reads the level through the first callback, so a test changes the wave by
  // assigning to the member. Both callbacks capture the fixture.
  void SetUp() override {
    DORLIX_REQUIRE_DISPLAY();
    overlay = dorlix::create_overlay([this] { return level.load(); }, [this] { ++settings_opened; });
    root = overlay->root();
  }

  // Shows a status and waits until the window carries it.
  void show_and_wait(const std::string& kind, const std::string& text, int auto_hide_ms = 0) {
    overlay->show(kind, text, auto_hide_ms);
    // Visibility alone is not enough: the window may still be showing the previous status, so the
    // text on the board is compared as well.
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->isVisible() && overlay->board().text() == text; }, 2000));
  }

  // Gives the point in the root's coordinates, which are those of the screenshot. The named child
  // must exist.
  QPoint centre_of(const char* part) const {
    auto* widget = root->findChild<QWidget*>(part);
    return widget->mapTo(root, widget->rect().center());
  }

  std::atomic<float> level{0.0f};
  int settings_opened = 0;
  std::unique_ptr<Overlay> overlay;
  QWidget* root = nullptr;
};

// Takes each kind through text, foreground and background. "meeting" has no look of its own and
// must get the colours of "idle".
TEST_F(OverlayOnScreen, EachKindInItsColoursAtTheBottomCentre) {
  struct Case {
    const char* kind;
    const char* text;
    const char* foreground;
    const char* background;
  };
  const Case cases[] = {
      {"recording", "● Запис...", "#ff6b6b", "#231619"},
      {"transcribing", "… Розпізнаю 3.4 с...", "#7fb2ff", "#161b23"},
      {"done", "✓ Вставлено: привіт, світ", "#7fd47f", "#161f19"},
      {"error", "Помилка API: 500", "#ff6b6b", "#231619"},
      {"idle", "🔒 Запис (lock) — клікни Alt щоб зупинити", "#7a818c", "#1a1d23"},
      {"meeting", "невідомий вид виглядає як idle", "#7a818c", "#1a1d23"},
  };
  const QRect screen = root->screen()->geometry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    level = 0.6f;
    show_and_wait(c.kind, c.text);
    const QImage shot = grab_from_screen(root);
    save_screenshot(shot, QString("overlay-%1").arg(c.kind));

    EXPECT_TRUE(pixel_is(shot, centre_of("dot"), QColor(c.foreground)));
    // Two opposite corners are sampled, so the background must fill the window right up to its
    // edges.
    EXPECT_TRUE(pixel_is(shot, QPoint(1, 1), QColor(c.background)));
    EXPECT_TRUE(pixel_is(shot, QPoint(shot.width() - 2, shot.height() - 2), QColor(c.background)));
    EXPECT_EQ(root->findChild<QLabel*>("text")->text(), QString::fromUtf8(c.text));

    const QRect at = root->frameGeometry();
    // The window is centred by whole-number division: on a screen 1920 wide, a window 400 wide
    // starts at (1920 - 400) / 2 = 760.
    EXPECT_EQ(at.x(), (screen.width() - at.width()) / 2);
    EXPECT_EQ(at.y() + at.height(), screen.height() - dorlix::BOTTOM_GAP_PX);
  }
}

// Follows the leftmost bar, the last one a new level reaches. It has to rise to full height while
// recording and sink back to a thin line after another kind is shown.
TEST_F(OverlayOnScreen, WaveFillsFromTheLevelWhileRecordingAndDiesAwayAfter) {
  level = 1.0f;
  show_and_wait("recording", "● Запис...");
  auto* wave = root->findChild<QWidget*>("wave");
  const QPoint wave_at = wave->mapTo(root, QPoint(0, 0));
  // Top pixel of the leftmost bar: lit only when the bar is (nearly) full height.
  const QPoint first_bar_top = wave_at + QPoint(1, 2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return overlay->wave().levels()[0] == 1.0; }, 3000));
  const QImage full = grab_from_screen(root);
  save_screenshot(full, "overlay-recording-full-wave");
  EXPECT_TRUE(pixel_is(full, first_bar_top, QColor("#ff6b6b")));

  show_and_wait("done", "✓ Вставлено: тест", 0);
  // Other kinds keep three quarters of each bar per frame, so a full bar needs 11 frames to fall
  // below 0.05: 0.75 to the 11th power is about 0.042.
  ASSERT_TRUE(QTest::qWaitFor([&] { return overlay->wave().levels()[0] < 0.05; }, 3000));
  const QImage faded = grab_from_screen(root);
  EXPECT_TRUE(pixel_is(faded, first_bar_top, QColor("#161f19")));
  EXPECT_TRUE(pixel_is(faded, wave_at + QPoint(1, dorlix::WAVE_H / 2), QColor("#7fd47f")))
      << "a silent bar stays as a green 2 px line";
}

TEST_F(OverlayOnScreen, AutoHideAndHide) {
  // show_and_wait() has to see the window first. Otherwise a window that never appeared would pass
  // as one that hid itself.
  show_and_wait("done", "✓ Вставлено: зникне", 300);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !root->isVisible(); }, 2000));

  show_and_wait("recording", "● Запис...");
  overlay->hide();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !root->isVisible(); }, 1000));
}

// An idle program must not wake the GUI thread: with the window hidden and nothing queued, no
// timer of the overlay runs. A status from another thread wakes the pump again.
TEST_F(OverlayOnScreen, NoTimerRunsWhileHiddenAndIdle) {
  // Counts the active QTimer objects below the root, which is where this test expects the overlay
  // to keep its timers.
  const auto running_timers = [&] {
    int running = 0;
    for (const QTimer* timer : root->findChildren<QTimer*>()) running += timer->isActive() ? 1 : 0;
    return running;
  };
  EXPECT_EQ(running_timers(), 0) << "just started";

  // The thread is joined at once, so the status has been queued from outside the GUI thread before
  // the event loop gets a chance to run.
  std::thread([&] { overlay->show("recording", "● Запис..."); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->isVisible(); }, 2000)) << "woken from another thread";
  EXPECT_GT(running_timers(), 0) << "the wave animates while shown";

  std::thread([&] { overlay->hide(); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !root->isVisible(); }, 2000));
  // The timers get up to half a second to stop, since the window may disappear slightly before the
  // last of them does.
  EXPECT_TRUE(QTest::qWaitFor([&] { return running_timers() == 0; }, 500));

  show_and_wait("done", "✓ Вставлено: зникне", 200);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !root->isVisible() && running_timers() == 0; }, 2000))
      << "nothing left running after an auto-hide";
}

TEST_F(OverlayOnScreen, GearOpensSettingsAndSurvivesAFailingCallback) {
  show_and_wait("idle", "Dorlix");
  auto* gear = root->findChild<QWidget*>("gear");
  QTest::mouseClick(gear, Qt::LeftButton);
  EXPECT_EQ(settings_opened, 1);

  // An exception must not travel out through Qt's event handling, so the overlay has to catch it.
  // The window staying visible shows that the click did it no harm.
  overlay->set_settings_callback([] { throw std::runtime_error("settings broke"); });
  QTest::mouseClick(gear, Qt::LeftButton);
  EXPECT_TRUE(root->isVisible());
}

// The paste goes to whichever window has the keyboard focus, so showing, restyling and raising
// the overlay (and the start-up toast) must never take it from the field the user types in.
TEST_F(OverlayOnScreen, TypingStillReachesTheFocusedField) {
  const QString xdotool = QStandardPaths::findExecutable("xdotool");
  if (xdotool.isEmpty()) GTEST_SKIP() << "needs xdotool";

  dorlix::test::WindowManager window_manager;
  // The test still runs without a window manager, but a newly shown window is then not offered the
  // focus, so it proves less.
  if (!window_manager.running()) std::cerr << "no window manager: focus theft on map is not exercised\n";

  QWidget editor;
  editor.setWindowTitle("editor");
  auto* field = new QLineEdit(&editor);
  (new QVBoxLayout(&editor))->addWidget(field);
  editor.resize(400, 80);
  editor.move(200, 200);
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor, 3000));
  const auto editor_window = static_cast<unsigned long>(editor.winId());
  ASSERT_TRUE(dorlix::test::focus_window(editor_window, window_manager.running()));
  ASSERT_TRUE(QTest::qWaitForWindowActive(&editor, 3000));
  field->setFocus();

  dorlix::Config cfg;
  dorlix::show_startup_notice(cfg, root, false, nullptr);
  show_and_wait("recording", "● Запис...");
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->findChild<QWidget*>("toast") != nullptr; }, 2000));
  // A stolen focus may take a moment to show, so the event loop runs a little longer before the X
  // server is asked.
  QTest::qWait(200);
  EXPECT_EQ(dorlix::test::x_input_focus(), editor_window) << "showing the overlay and the toast moved the X focus";
  save_screenshot(root->screen()->grabWindow(0).toImage(), "screen-editor-toast-overlay");

  QProcess typing;
  // Nine characters 30 ms apart take roughly 270 ms, long enough for several status changes 25 ms
  // apart to fall between the keys.
  typing.start(xdotool, {"type", "--delay", "30", "dorlix ok"});
  ASSERT_TRUE(typing.waitForStarted(3000));
  // Statuses keep changing while the keys arrive, as during a real dictation.
  const char* kinds[] = {"transcribing", "done", "error", "recording"};
  // qWait() runs the event loop, which both applies the status and delivers the typed keys to the
  // field. The limit of 200 rounds ends the loop after about 5 seconds if xdotool does not finish.
  for (int i = 0; typing.state() != QProcess::NotRunning && i < 200; ++i) {
    overlay->show(kinds[i % 4], "статус " + std::to_string(i));
    QTest::qWait(25);
  }
  if (typing.state() != QProcess::NotRunning) {
    ASSERT_TRUE(typing.waitForFinished(5000));
  }
  ASSERT_EQ(typing.exitCode(), 0) << typing.readAllStandardError().toStdString();
  // Keys may still be waiting in the event queue when xdotool exits, so the text is polled and not
  // compared at once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return field->text() == "dorlix ok"; }, 3000))
      << "the field got \"" << field->text().toStdString() << "\"";
  EXPECT_EQ(dorlix::test::x_input_focus(), editor_window);
}

}  // namespace
