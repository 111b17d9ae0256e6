/*
 * Shows the meeting window on a real X display and judges it by pixels grabbed from the screen, by
 * its position and by what outside programs receive. The fixture puts a coloured backdrop up first
 * and the window over it; tests then push events and let the event loop run so that the window
 * applies them itself. Tests are skipped where the display or a needed tool is missing.
 */
#include "meeting_ui/meeting_window.h"

#include "meeting_ui/live_transcript.h"
#include "shell/theme.h"
#include "support/fake_xdg_open.h"
#include "support/gui_helpers.h"

#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QTextEdit>

namespace dorlix::test {
namespace {

// True only if the program started within three seconds and exited with 0. Waiting through qWait
// keeps the event loop turning, so the window can react to the tool's input while the tool is
// still running.
bool run_tool(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
  QProcess process;
  process.start(program, args);
  if (!process.waitForStarted(3000)) return false;
  while (process.state() != QProcess::NotRunning) QTest::qWait(20);
  if (out) *out = process.readAllStandardOutput();
  return process.exitCode() == 0;
}

// A real meeting window on the X screen, over a magenta backdrop that shows through cut corners.
class MeetingOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
    FakeXdgOpen::instance().clear();
    backdrop.setStyleSheet("background: #ff00ff;");
    // Has to reach past the window on all sides. On a screen 1920 px wide the window spans x 560
    // to 1360, inside the backdrop's 400 to 1500.
    backdrop.setGeometry(400, 0, 1100, 700);
    backdrop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop, 3000));
    MeetingWindowSpec spec;
    spec.events = std::make_shared<MeetingEvents>();
    spec.on_stop = [this] { ++stops; };
    window = new MeetingWindow(nullptr, spec, summary_recipes());
    events = window->events();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 3000));
    // Exposed does not yet mean that the picture has settled, so the first grab is held back a
    // little.
    QTest::qWait(300);
  }

  void TearDown() override {
    // Null when SetUp skipped before building the window, or when the test closed it itself.
    if (window) delete window.data();
  }

  QImage shot() { return grab_from_screen(window); }

  // The head row keeps 16 px between "Копіювати" and the card's inner edge.
  void expect_head_margin() {
    QFrame* card = window->card();
    QPushButton* copy = window->copy_button();
    const int copy_right = copy->mapTo(card, QPoint(copy->width(), 0)).x();
    // right() is the last pixel inside the rectangle, while copy_right lies one past the button,
    // hence the + 1: with right() at 797 and the button ending at 782, 797 + 1 - 782 = 16.
    EXPECT_EQ(card->contentsRect().right() + 1 - copy_right, 16)
        << "card " << card->width() << ", copy ends at " << copy_right;
    // A fixed width shows that a long status text has not squeezed the button.
    EXPECT_EQ(copy->width(), 88);
  }
  // Given in window coordinates, to match the image that shot() takes of the window.
  QPoint dot_centre() { return window->dot()->mapTo(window, QPoint(6, 6)); }

  // Declared first, so it is constructed before the widgets and destroyed after them.
  WindowManager window_manager;
  QWidget backdrop;
  QPointer<MeetingWindow> window;
  std::shared_ptr<MeetingEvents> events;
  std::atomic<int> stops{0};
};

TEST_F(MeetingOnScreen, RecordingLookPulseCornersAndPlacement) {
  const QRect screen = window->screen()->geometry();
  EXPECT_EQ(window->pos(), QPoint((screen.width() - 800) / 2, 24));
  events->add_line("Я", "10:00:01", "Добрий день, почнімо.");
  events->add_partial("Зустріч", "10:00:02", "Так, чую вас");
  // A long device name must not push the buttons out.
  events->set_status("Пишу мікрофон + систему (Monitor of Built-in Audio Analog Stereo, USB Headset Wireless Pro 7.1)");
  QTest::qWait(250);
  expect_head_margin();

  // The dot pulses: two grabs a second apart see both colours.
  bool seen_danger = false;
  bool seen_dim = false;
  // At most six grabs with 400 ms between them, ending as soon as both colours were seen, so the
  // test does not depend on where in the pulse it starts.
  for (int i = 0; i < 6 && !(seen_danger && seen_dim); ++i) {
    const QImage image = shot();
    seen_danger |= static_cast<bool>(pixel_is(image, dot_centre(), ui_color("danger"), 20));
    seen_dim |= static_cast<bool>(pixel_is(image, dot_centre(), QColor("#7a2b2e"), 20));
    QTest::qWait(400);
  }
  EXPECT_TRUE(seen_danger);
  EXPECT_TRUE(seen_dim);

  const QImage image = shot();
  save_screenshot(image, "meeting-recording");
  // This point is inside the window's rectangle but outside the rounded bar, so the backdrop must
  // show. The next point is near the bar's left edge, halfway down, and must be filled.
  EXPECT_TRUE(pixel_is(image, QPoint(7, 7), QColor("#ff00ff"), 30)) << "the bar's corner is cut";
  EXPECT_TRUE(pixel_is(image, window->bar()->mapTo(window, QPoint(4, 28)), ui_color("panel")));

  // The rest sets no expectations of its own; the collapsed view and the AI tab are saved as
  // pictures.
  window->collapse_button()->click();
  QTest::qWait(300);
  save_screenshot(shot(), "meeting-collapsed");
  window->collapse_button()->click();
  events->add_line("AI", "10:00:03", "❓ Про що домовились?\n💬 Про ціну.");
  events->show_summary(
      "🧠 Підсумок зустрічі\n\nДомовились про ціну й наступний дзвінок.");
  QTest::qWait(300);
  save_screenshot(shot(), "meeting-ai-tab");
}

TEST_F(MeetingOnScreen, StopShowsWarnThenFinishShowsMuted) {
  window->stop_button()->click();
  QTest::qWait(700);  // past a tick: the stop must keep the warn dot
  EXPECT_TRUE(pixel_is(shot(), dot_centre(), ui_color("warn"), 20));
  EXPECT_TRUE(QTest::qWaitFor([&] { return stops.load() == 1; }, 2000));

  events->finish("Готово · meeting_2026-01-02_10-00.md", "https://hub.example.org/app");
  QTest::qWait(1200);  // two ticks after the finish
  const QImage image = shot();
  save_screenshot(image, "meeting-finished");
  expect_head_margin();
  EXPECT_TRUE(pixel_is(image, dot_centre(), ui_color("muted"), 20));

  ASSERT_NE(window->cabinet_button(), nullptr);
  QTest::mouseClick(window->cabinet_button(), Qt::LeftButton);
  ASSERT_TRUE(FakeXdgOpen::instance().wait_for_calls(1));
  EXPECT_EQ(FakeXdgOpen::instance().calls().front(), "https://hub.example.org/app");

  QTest::mouseClick(window->stop_button(), Qt::LeftButton);  // "× Закрити"
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 2000));
  // `events` is shared and outlives the window; once the window is gone, a late line must be
  // dropped and not queued.
  events->add_line("Я", "10:00:09", "пізно");
  EXPECT_TRUE(events->take_all().empty());
}

TEST_F(MeetingOnScreen, DragByTheBarAndCopyTheDialog) {
  if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "needs xdotool";
  const QPoint before = window->pos();
  // The grip is on the timer label, so the drag must also work when it starts on a child of the
  // bar.
  const QPoint grip = window->timer_label()->mapToGlobal(QPoint(10, 10));
  ASSERT_TRUE(run_tool(
      "xdotool", {"mousemove", "--sync", QString::number(grip.x()), QString::number(grip.y()), "mousedown", "1"}));
  // Five steps of (20, 10) add up to the (100, 50) expected below; the pauses let the window
  // follow each move.
  for (int step = 1; step <= 5; ++step) {
    run_tool("xdotool",
             {"mousemove", "--sync", QString::number(grip.x() + 20 * step), QString::number(grip.y() + 10 * step)});
    QTest::qWait(30);
  }
  run_tool("xdotool", {"mouseup", "1"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->pos() == before + QPoint(100, 50); }, 2000))
      << window->pos().x() << "," << window->pos().y();

  // Skipping this late loses only the clipboard part; the drag has been checked by now.
  if (QStandardPaths::findExecutable("xclip").isEmpty()) GTEST_SKIP() << "needs xclip";
  events->add_line("Я", "10:00:01", "рядок для буфера");
  QTest::qWait(250);
  window->copy_button()->click();
  EXPECT_EQ(window->status_label()->text(), "Скопійовано весь діалог у буфер.");
  QByteArray copied;
  QProcess reader;
  reader.start("xclip", {"-selection", "clipboard", "-o"});
  ASSERT_TRUE(reader.waitForStarted(3000));
  // The copied text is served by this very process, so the event loop must run while xclip asks
  // for it. A blocking wait would leave xclip without an answer.
  EXPECT_TRUE(QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 3000));
  copied = reader.readAllStandardOutput();
  EXPECT_EQ(copied.toStdString(), "[10:00:01] Я: рядок для буфера\n\n");
}

}  // namespace
}  // namespace dorlix::test
