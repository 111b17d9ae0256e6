/*
 * Runs the tray icon against a real tray host, supplied by a window manager, and a fake shell host
 * that records the calls it receives. The tests check the path from start() to a visible icon,
 * then from menu items to recorded calls, config changes or an opened file. Some actions arrive
 * from another thread, so results are polled with a time limit. Colour on the screen tells idle
 * from recording. Tests that need the window manager skip themselves when it is not running.
 */
#include "shell/tray_icon.h"

#include "core/paths.h"
#include "text/cleanup_prompts.h"
#include "fake_shell_host.h"
#include "support/fake_xdg_open.h"
#include "support/gui_helpers.h"
#include "support/temp_dir.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QUrl>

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
  // A missing icon or an empty area counts as "not shown yet", which lets callers poll this before
  // the tray host has given the icon a place.
  if (!icon) return false;
  const QRect area = icon->geometry();
  if (area.isEmpty()) return false;
  const QImage shot =
      QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  int matches = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      // Each channel may differ by up to 15, so a red of 75 to 105 passes for IDLE's 90. At least
      // 10 such pixels are needed, so a few stray ones don't count as the icon.
      if (std::abs(c.red() - colour.red()) < 16 && std::abs(c.green() - colour.green()) < 16 &&
          std::abs(c.blue() - colour.blue()) < 16)
        ++matches;
    }
  return matches >= 10;
}

// Blocks until xdotool exits; the program's own windows handle the resulting click only in the
// event wait that follows.
void xdotool(const QStringList& args) { QProcess::execute("xdotool", args); }

// Looks at the direct items only, not inside submenus, and returns null when no text matches
// exactly.
QAction* item_named(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions())
    if (action->text() == text) return action;
  return nullptr;
}

// Labels in menu order, a separator as "—".
std::vector<std::string> labels(QMenu* menu) {
  std::vector<std::string> out;
  for (QAction* action : menu->actions()) out.push_back(action->isSeparator() ? "—" : action->text().toStdString());
  return out;
}

// Starts the tray once a tray host runs; false when none can be had here.
bool start_with_tray_host(TrayIcon& tray) {
  if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) return false;
  tray.start();
  return true;
}

}  // namespace

TEST(TrayIcon, WithoutATrayHostStartFailsWithTheUsersReason) {
  DORLIX_REQUIRE_DISPLAY();
  // With a tray host present start() would succeed, so the failure can't be tested there.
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
  // Held by pointer so that the test can stop the window manager and start another one while the
  // tray icon lives on.
  auto wm = std::make_unique<WindowManager>();
  if (!wm->running()) GTEST_SKIP() << "icewm is not installed";
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));

  TrayIcon tray(host);
  tray.set_keepalive_schedule(std::vector<int>(200, 300));
  tray.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return tray_shows(tray.icon(), IDLE); }, 10000));
  dorlix::test::save_screenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "tray_idle");

  tray.set_recording(true);
  // Both states are set before the menu opens, since its first item must then offer to stop the
  // meeting recording.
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
  // The first item is the cleanup switch and is left out of the count; among the styles exactly
  // one may carry the mark.
  int checked = 0;
  for (QAction* a : styles)
    if (a->isCheckable() && a != styles.front() && a->isChecked()) ++checked;
  EXPECT_EQ(checked, 1);

  QAction* history = item_named(tray.menu(), "📜 Історія диктувань");
  ASSERT_TRUE(history);
  // The item's rectangle is in menu coordinates, while xdotool moves the pointer in screen
  // coordinates.
  const QPoint at = tray.menu()->mapToGlobal(tray.menu()->actionGeometry(history).center());
  xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return host.called("open_dictation_history"); }, 5000));

  // Update check and hook reinstall run off the GUI thread but still arrive.
  item_named(tray.menu(), "🔄 Перевстановити хоткей")->trigger();
  item_named(tray.menu(), QString("⬇️ Перевірити оновлення (v%1)").arg(dorlix::APP_VERSION))
      ->trigger();
  EXPECT_TRUE(QTest::qWaitFor([&] { return host.called("reinstall_hook") && host.called("check_updates"); }, 5000));

  // A left click runs the default item.
  tray.set_recording(false);
  host.meeting = false;
  // The signal is emitted directly, without a real pointer. Recording is off by now, and the
  // default item is the first one, which toggles the meeting.
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(QTest::qWaitFor([&] { return host.called("toggle_meeting"); }, 5000));

  // The tray host restarts: the icon is found again.
  wm.reset();
  // Leaves a gap with no tray host, so that the icon has to be placed anew rather than simply stay
  // where it was.
  QTest::qWait(500);
  wm = std::make_unique<WindowManager>();
  ASSERT_TRUE(wm->running());
  EXPECT_TRUE(QTest::qWaitFor([&] { return tray_shows(tray.icon(), IDLE); }, 15000));
  dorlix::test::save_screenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "tray_after_restart");
}

TEST(TrayIcon, FullMenuReadsInOrderAndEveryItemReachesItsAction) {
  DORLIX_REQUIRE_DISPLAY();
  TempDir dir;
  FakeShellHost host(dir.path());
  // The key "mine" is what ends up in cleanup_prompt_id when the style is picked; the name is only
  // the menu label.
  host.cfg.set("cleanup_prompts", dorlix::Json{{"mine", {{"name", "Мій стиль"}, {"prompt", "..."}}}});
  WindowManager wm;
  if (!wm.running()) GTEST_SKIP() << "icewm is not installed";
  TrayIcon tray(host);
  ASSERT_TRUE(start_with_tray_host(tray));
  QMenu* menu = tray.menu();

  const std::string update =
      "⬇️ Перевірити оновлення (v" + std::string(dorlix::APP_VERSION) + ")";
  // The menu is read without being opened, so it must already be filled once start() returns.
  EXPECT_EQ(labels(menu),
            (std::vector<std::string>{"● Почати запис зустрічі", "🪟 Вікно зустрічі",
                                      "💬 Chat з архівом зустрічей", "📜 Історія диктувань", "✨ Стиль тексту", "—",
                                      "⚙️ Налаштування", "🔄 Перевстановити хоткей", update,
                                      "Показати діагностичний лог", "Вийти з Dorlix"}));
  EXPECT_EQ(menu->defaultAction(), menu->actions().front());

  // The style submenu: the switch, then the built-in styles in their order, then the user's.
  QMenu* styles = item_named(menu, "✨ Стиль тексту")->menu();
  ASSERT_TRUE(styles);
  std::vector<std::string> expected_styles = {"Постобробка увімкнена", "—"};
  // Built from the same table as the product's styles, so a style added there doesn't need a
  // change here.
  for (const auto& style : dorlix::CLEANUP_PROMPTS) expected_styles.push_back(style.name);
  expected_styles.push_back("Мій стиль");
  EXPECT_EQ(labels(styles), expected_styles);
  for (QAction* a : styles->actions()) {
    if (a->isSeparator()) continue;
    EXPECT_TRUE(a->isCheckable()) << a->text().toStdString();
  }

  // Each item reaches the controller; some of them from the "tray" thread.
  struct Item {
    QString label;
    std::string call;
  };
  const Item items[] = {
      {"● Почати запис зустрічі", "toggle_meeting"},        {"🪟 Вікно зустрічі", "show_meeting_window"},
      {"💬 Chat з архівом зустрічей", "open_archive_chat"},  {"📜 Історія диктувань", "open_dictation_history"},
      {"⚙️ Налаштування", "open_settings"}, {"🔄 Перевстановити хоткей", "reinstall_hook"},
      {QString::fromStdString(update), "check_updates"},  // not the silent check
  };
  for (const auto& item : items) {
    SCOPED_TRACE(item.label.toStdString());
    QAction* action = item_named(menu, item.label);
    ASSERT_TRUE(action);
    // Remembers how many calls came before, so only newer ones are compared. If three are already
    // recorded, the check starts at index 3.
    const std::size_t before = host.calls().size();
    action->trigger();
    // This call and nothing else.
    EXPECT_TRUE(QTest::qWaitFor([&] { return host.calls().size() > before; }, 5000));
    // The wait above ends at the first new call; this pause gives an unwanted second one time to
    // show up.
    QTest::qWait(50);
    const auto calls = host.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), std::vector<std::string>{item.call});
  }

  // A style picked and the switch flipped show as the marks the next time the menu opens.
  item_named(styles, "Мій стиль")->trigger();
  // Triggering a checkable item flips it, so cleanup has to be off beforehand for it to end as
  // true.
  item_named(styles, "Постобробка увімкнена")->trigger();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return host.cfg.get_string("cleanup_prompt_id", "") == "mine" && host.cfg.get_bool("cleanup", false); },
      5000));
  // The marks are deliberately set wrong by hand. setChecked() does not emit triggered, and
  // refresh_menu() must then restore the marks from the config: "mine" picked and cleanup on.
  item_named(styles, QString::fromStdString(dorlix::CLEANUP_PROMPTS.front().name))->setChecked(true);
  item_named(styles, "Постобробка увімкнена")->setChecked(false);
  tray.refresh_menu();
  EXPECT_TRUE(item_named(styles, "Мій стиль")->isChecked());
  EXPECT_TRUE(item_named(styles, "Постобробка увімкнена")->isChecked());
  EXPECT_FALSE(item_named(styles, QString::fromStdString(dorlix::CLEANUP_PROMPTS.front().name))->isChecked());
}

TEST(TrayIcon, DiagnosticLogItemOpensTheLogOrElseTheDataFolder) {
  DORLIX_REQUIRE_DISPLAY();
  auto& xdg = dorlix::test::FakeXdgOpen::instance();
  // The recorder is one shared instance, so earlier calls are cleared to make index 0 the first
  // call of this test.
  xdg.clear();
  TempDir dir;
  FakeShellHost host(dir.path());
  WindowManager wm;
  if (!wm.running()) GTEST_SKIP() << "icewm is not installed";
  TrayIcon tray(host);
  ASSERT_TRUE(start_with_tray_host(tray));
  QAction* log_item = item_named(tray.menu(), "Показати діагностичний лог");
  ASSERT_TRUE(log_item);
  // Turns the n-th recorded URL back into a local path. at() throws if there is no such call, so
  // wait_for_calls() has to succeed first.
  auto opened = [&](std::size_t n) {
    const QUrl url(QString::fromStdString(xdg.calls().at(n)));
    return std::filesystem::path(url.toLocalFile().toStdString());
  };

  log_item->trigger();  // no log written yet
  ASSERT_TRUE(xdg.wait_for_calls(1));
  EXPECT_EQ(opened(0), dir.path());

  // The log appears after the menu was built and used once, so the item must look for the file
  // each time it is triggered, not remember the folder it opened before.
  dorlix::test::write_file(dir / "dorlix.log", "рядок\n");
  log_item->trigger();
  ASSERT_TRUE(xdg.wait_for_calls(2));
  EXPECT_EQ(opened(1), dir / "dorlix.log");
}
