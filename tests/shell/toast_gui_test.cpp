/*
 * Drives toasts on a real display: the startup notice, plain and tagged toasts, timeouts and
 * button actions. The fixture supplies an overlay whose root widget is the parent of the toasts,
 * and a Config saved to a temporary folder. Toasts are found by the object name "toast" and polled
 * for, since showing and closing may finish only after the event loop has run. Pixel checks
 * compare screen grabs with the palette, and the tests follow a closing toast until its widget is
 * destroyed.
 */
#include "shell/toast.h"

#include "support/gui_helpers.h"
#include "shell/overlay.h"
#include "shell/startup_notice.h"
#include "shell/theme.h"
#include "support/temp_dir.h"

#include "core/config.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>

using dorlix::Toast;
using dorlix::ToastAction;
using dorlix::ui_color;
using dorlix::test::grab_from_screen;
using dorlix::test::pixel_is;
using dorlix::test::save_screenshot;

namespace {

class ToastOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    DORLIX_REQUIRE_DISPLAY();
    overlay = dorlix::create_overlay();
    root = overlay->root();
    // Storage points into the temporary folder, so a saved setting lands in a config.json that a
    // test can read back.
    auto storage = std::make_shared<dorlix::ConfigStorage>();
    storage->config_path = dir / "config.json";
    storage->data_dir = dir.path();
    cfg = std::make_unique<dorlix::Config>(dorlix::DEFAULT_CONFIG, storage);
  }

  QWidget* wait_for_toast() {
    QWidget* toast = nullptr;
    // The lookup is repeated on each poll because the toast may not exist yet. After 2 seconds
    // without a visible one the result is null, so callers assert on it first.
    const bool shown =
        QTest::qWaitFor([&] { return (toast = root->findChild<QWidget*>("toast")) && toast->isVisible(); }, 2000);
    return shown ? toast : nullptr;
  }

  QPushButton* button(QWidget* toast, const char* label) {
    for (auto* b : toast->findChildren<QPushButton*>()) {
      if (b->text() == QString::fromUtf8(label)) return b;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order: the overlay goes first, then the config, and the
  // folder last. The root pointer is borrowed from the overlay and must not be deleted here.
  dorlix::test::TempDir dir;
  std::unique_ptr<dorlix::Config> cfg;
  std::unique_ptr<dorlix::Overlay> overlay;
  QWidget* root = nullptr;
};

TEST_F(ToastOnScreen, StartupNoticeAtTheTopCentreInThePalette) {
  int settings_opened = 0;
  dorlix::show_startup_notice(*cfg, root, true, [&] { ++settings_opened; });
  QWidget* toast = wait_for_toast();
  ASSERT_NE(toast, nullptr);
  const QImage shot = grab_from_screen(toast);
  save_screenshot(shot, "startup-toast");

  const QRect screen = toast->screen()->geometry();
  const QRect at = toast->frameGeometry();
  // Centred by whole-number division: a 400-pixel toast on a 1920-pixel screen starts at x = 760.
  EXPECT_EQ(at.x(), (screen.width() - at.width()) / 2);
  EXPECT_EQ(at.y(), 18);

  EXPECT_TRUE(pixel_is(shot, QPoint(at.width() / 2, 6), ui_color("panel")));
  QPushButton* settings = button(toast, "⚙️  Налаштування");
  QPushButton* got_it = button(toast, "Зрозуміло");
  QPushButton* never = button(toast, "Більше не показувати");
  ASSERT_TRUE(settings && got_it && never);
  EXPECT_LT(settings->x(), got_it->x());
  EXPECT_LT(got_it->x(), never->x());
  // Samples 4 pixels in from the left edge at half height, to hit the button's background rather
  // than its label.
  auto inside_left_edge = [&](QPushButton* b) { return b->mapTo(toast, QPoint(4, b->height() / 2)); };
  EXPECT_TRUE(pixel_is(shot, inside_left_edge(settings), ui_color("accent")));
  EXPECT_TRUE(pixel_is(shot, inside_left_edge(got_it), ui_color("panel"))) << "plain buttons are see-through";

  QTest::mouseClick(settings, Qt::LeftButton);
  EXPECT_EQ(settings_opened, 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return root->findChild<QWidget*>("toast") == nullptr; }, 2000));
}

TEST_F(ToastOnScreen, NeverAgainClosesAndSaves) {
  dorlix::show_startup_notice(*cfg, root, false, nullptr);
  QWidget* toast = wait_for_toast();
  ASSERT_NE(toast, nullptr);
  // A real click through the X server: the toast takes no focus but must still take the mouse.
  QPushButton* never = button(toast, "Більше не показувати");
  ASSERT_NE(never, nullptr);
  const QPoint target = never->mapToGlobal(never->rect().center());
  QProcess click;
  // The process is started without blocking, and the loop below keeps handling events, so the
  // toast can react to the click while xdotool runs.
  click.start("xdotool",
              {"mousemove", "--sync", QString::number(target.x()), QString::number(target.y()), "click", "1"});
  while (click.state() != QProcess::NotRunning) QTest::qWait(20);
  ASSERT_EQ(click.exitCode(), 0) << "needs xdotool";

  EXPECT_TRUE(QTest::qWaitFor([&] { return root->findChild<QWidget*>("toast") == nullptr; }, 2000));
  const auto saved = dorlix::Json::parse(dorlix::test::read_file(dir / "config.json"));
  EXPECT_EQ(saved.at("startup_notice"), false);

  // The same Config object is used again, so the flag must also have changed in memory, not only
  // in the file.
  dorlix::show_startup_notice(*cfg, root, false, nullptr);
  QTest::qWait(200);
  EXPECT_EQ(root->findChild<QWidget*>("toast"), nullptr) << "switched off: no notice any more";
}

TEST_F(ToastOnScreen, NoRootNoToast) {
  bool ran = false;
  // With a null root the call must return quietly, neither showing the toast nor running its
  // action.
  dorlix::show_toast(nullptr, "нікуди", {{"Так", [&] { ran = true; }, true}});
  QTest::qWait(100);
  EXPECT_FALSE(ran);
}

TEST_F(ToastOnScreen, TaggedToastTakesThePlaceOfTheLastOneWithItsTag) {
  // Hidden toasts are skipped because a closed one can stay in the child list until it is deleted.
  // Sorting makes the result independent of creation order.
  auto open_texts = [&] {
    QStringList texts;
    for (auto* toast : root->findChildren<QWidget*>("toast")) {
      if (!toast->isVisible()) continue;
      const auto labels = toast->findChildren<QLabel*>();
      if (!labels.isEmpty()) texts << labels.front()->text();
    }
    texts.sort();
    return texts;
  };
  dorlix::show_toast(root, "звичайний", {});
  for (int i = 1; i <= 3; ++i) dorlix::show_toast_replacing(root, "retry", "готово " + std::to_string(i), {});
  dorlix::show_toast_replacing(root, "other", "інший", {});
  const QStringList expected = {"готово 3", "звичайний", "інший"};
  EXPECT_TRUE(QTest::qWaitFor([&] { return open_texts() == expected; }, 2000))
      << open_texts().join(" | ").toStdString();
  // A second look after a pause catches a toast that closes late by mistake.
  QTest::qWait(100);
  EXPECT_EQ(open_texts(), expected) << "a plain toast and another tag stay";
}

TEST_F(ToastOnScreen, TimesOutWithoutRunningAnything) {
  bool ran = false;
  // The last argument is the lifetime in milliseconds. The constructor shows the toast itself, and
  // the QPointer turns null once the widget is destroyed.
  QPointer<Toast> toast = new Toast(root, "Записати цей дзвінок?", {{"●  Записати", [&] { ran = true; }, true}}, 300);
  EXPECT_TRUE(toast->isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return toast.isNull(); }, 3000));
  EXPECT_FALSE(ran);
}

TEST_F(ToastOnScreen, ActionRunsAfterTheToastIsGoneAndItsFailureIsLogged) {
  QPointer<Toast> toast;
  // Starts as true so that a false value afterwards proves the action ran, and ran with the toast
  // already hidden or gone.
  bool visible_during_action = true;
  toast = new Toast(root, "Вебхук не доставлено",
                    {{"Показати теку", [&] { visible_during_action = toast && toast->isVisible(); }, false}});
  auto* show_folder = toast->findChildren<QPushButton*>().at(0);
  QTest::mouseClick(show_folder, Qt::LeftButton);
  EXPECT_FALSE(visible_during_action);
  EXPECT_TRUE(QTest::qWaitFor([&] { return toast.isNull(); }, 2000));

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto log = dorlix::logger(dorlix::LOG_MAIN);
  // The logger is shared, so the extra sink is attached only around the click and removed straight
  // after. The failure must therefore be logged before mouseClick() returns.
  log->sinks().push_back(sink);
  QPointer<Toast> failing = new Toast(root, "x", {{"Зламатись", [] { throw std::runtime_error("boom"); }, false}});
  QTest::mouseClick(failing->findChildren<QPushButton*>().at(0), Qt::LeftButton);
  log->sinks().pop_back();
  bool logged = false;
  for (const auto& line : sink->last_raw()) {
    // A find() result of 0 means the message starts with this text.
    logged |= std::string(line.payload.begin(), line.payload.end()).find("toast action failed") == 0;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(QTest::qWaitFor([&] { return failing.isNull(); }, 2000));
}

}  // namespace
