#include "shell/tray_icon.h"

#include "core/paths.h"
#include "fake_shell_host.h"
#include "support/gui_helpers.h"
#include "support/temp_dir.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

using dorlix::TrayIcon;
using dorlix::test::FakeShellHost;
using dorlix::test::TempDir;
using dorlix::test::WindowManager;

namespace {

const QColor IDLE(90, 160, 255);
const QColor RECORDING(220, 60, 60);

// The tray slot as the screen shows it, found by colour rather than by position, since the tray
// host may scale the 64-pixel image into a smaller slot.
bool tray_shows(const QSystemTrayIcon* icon, const QColor& colour) {
  if (!icon) return false;
  const QRect area = icon->geometry();
  if (area.isEmpty()) return false;
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  int matches = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 16 && std::abs(c.green() - colour.green()) < 16 &&
          std::abs(c.blue() - colour.blue()) < 16)
        ++matches;
    }
  return matches >= 10;
}

void xdotool(const QStringList& args) { QProcess::execute("xdotool", args); }

QAction* item_named(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions())
    if (action->text() == text) return action;
  return nullptr;
}

}  // namespace

TEST(TrayIcon, WithoutATrayHostStartFailsWithTheUsersReason) {
  DORLIX_REQUIRE_DISPLAY();
  if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "a tray host already runs on this display";
  TempDir dir;
  FakeShellHost host(dir.path());
  TrayIcon tray(host);
  try {
    tray.start();
    FAIL() << "start() succeeded without a tray";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "системного трею немає");
  }
}

TEST(TrayIcon, ShowsTurnsRedOpensItsMenuAndComesBackAfterTheTrayRestarts) {
  DORLIX_REQUIRE_DISPLAY();
  TempDir dir;
  FakeShellHost host(dir.path());
  host.cfg.set("cleanup", true);
  host.cfg.set("cleanup_prompt_id", "raw");
  auto wm = std::make_unique<WindowManager>();
  if (!wm->running()) GTEST_SKIP() << "icewm is not installed";
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));

  TrayIcon tray(host);
  tray.set_keepalive_schedule(std::vector<int>(200, 300));
  tray.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return tray_shows(tray.icon(), IDLE); }, 10000));
  dorlix::test::save_screenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "tray_idle");

  tray.set_recording(true);
  host.meeting = true;
  EXPECT_TRUE(QTest::qWaitFor([&] { return tray_shows(tray.icon(), RECORDING); }, 5000));

  // A real right-click on the icon opens the menu, evaluated as it opens.
  const QPoint centre = tray.icon()->geometry().center();
  xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "3"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return tray.menu()->isVisible(); }, 5000));
  dorlix::test::save_screenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "tray_menu");
  const auto items = tray.menu()->actions();
  EXPECT_EQ(items.front()->text(), "■ Зупинити запис зустрічі");
  QAction* style = item_named(tray.menu(), "✨ Стиль тексту");
  ASSERT_TRUE(style && style->menu());
  const auto styles = style->menu()->actions();
  EXPECT_TRUE(styles.front()->isChecked());  // cleanup on
  int checked = 0;
  for (QAction* a : styles)
    if (a->isCheckable() && a != styles.front() && a->isChecked()) ++checked;
  EXPECT_EQ(checked, 1);

  QAction* history = item_named(tray.menu(), "📜 Історія диктувань");
  ASSERT_TRUE(history);
  const QPoint at = tray.menu()->mapToGlobal(tray.menu()->actionGeometry(history).center());
  xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return host.called("open_dictation_history"); }, 5000));

  // Update check and hook reinstall run off the GUI thread but still arrive.
  item_named(tray.menu(), "🔄 Перевстановити хоткей")->trigger();
  item_named(tray.menu(), QString("⬇️ Перевірити оновлення (v%1)").arg(dorlix::APP_VERSION))->trigger();
  EXPECT_TRUE(QTest::qWaitFor([&] { return host.called("reinstall_hook") && host.called("check_updates"); }, 5000));

  // A left click runs the default item.
  tray.set_recording(false);
  host.meeting = false;
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(QTest::qWaitFor([&] { return host.called("toggle_meeting"); }, 5000));

  // The tray host restarts: the icon is found again.
  wm.reset();
  QTest::qWait(500);
  wm = std::make_unique<WindowManager>();
  ASSERT_TRUE(wm->running());
  EXPECT_TRUE(QTest::qWaitFor([&] { return tray_shows(tray.icon(), IDLE); }, 15000));
  dorlix::test::save_screenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "tray_after_restart");
}
