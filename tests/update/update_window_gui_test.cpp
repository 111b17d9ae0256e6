/*
 * Drives the real update dialog with mouse clicks while a local server plays the download host and
 * a fake xdg-open records what would be opened. open() builds an updater and a dialog from one
 * manifest; the tests then click buttons found by object name and let Qt's event loop run until
 * busy() falls or the window is gone. Downloads are judged from both ends, by the text the user
 * sees and by the files left in the updates folder. The recorded calls live in a singleton, which
 * is cleared before each test.
 */
#include "update/update_window.h"

#include "app/controller.h"
#include "support/gui_helpers.h"
#include "shell/overlay.h"
#include "shell/theme.h"
#include "support/fake_xdg_open.h"
#include "text/log_capture.h"
#include "update_fixture.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>
#include <iostream>

using dorlix::Json;
using dorlix::UpdateWindow;
using dorlix::test::grab_from_screen;
using dorlix::test::save_screenshot;
using dorlix::test::UpdateRig;
namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order, so the overlay goes first, then the updater, and the rig
// with its config and data folder last. Dialogs are children of root and hold to that config, so
// the rig has to stay the first member.
class UpdateDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    DORLIX_REQUIRE_DISPLAY();
    // The recorder is shared by all tests in the process; without this, calls().at(0) and
    // wait_for_calls(1) could be met by a call from an earlier test.
    dorlix::test::FakeXdgOpen::instance().clear();
    overlay = dorlix::create_overlay();
    root = overlay->root();
  }

  // Each call makes a new updater and points the fixture at it, so two open dialogs work with two
  // different updaters. The QPointer turns null when the window is deleted, which is how the tests
  // see that a closed dialog is really gone. A window that is not exposed within 3 s fails the
  // test but is still returned.
  QPointer<UpdateWindow> open(const dorlix::UpdateManifest& manifest, bool take_focus = true,
                              dorlix::UpdaterOptions options = dorlix::test::test_options()) {
    updater = std::make_shared<dorlix::Updater>(*rig.cfg, rig.data.path(), options);
    QPointer<UpdateWindow> window = new UpdateWindow(root, *rig.cfg, updater, manifest, take_focus);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window, 3000));
    return window;
  }

  // Searches all descendants by object name and type, and gives null when nothing fits. The tests
  // use that null to show that a critical update has no skip button; elsewhere the part has to
  // exist before it is used.
  template <typename T>
  static T* part(QWidget* window, const char* name) {
    return window->findChild<T*>(name);
  }

  static QString status(QWidget* window) { return part<QLabel>(window, "status_line")->text(); }

  UpdateRig rig;
  std::shared_ptr<dorlix::Updater> updater;
  std::unique_ptr<dorlix::Overlay> overlay;
  QWidget* root = nullptr;
};

TEST_F(UpdateDialog, ShowsTheOfferAsPlainText) {
  // 5 * 1048576 + 1000 is 5243880 bytes, which the version line has to show as 5 МБ.
  auto manifest = rig.local_package("/dorlix_1.6.2_amd64.deb", 5 * 1048576 + 1000);
  manifest.notes = "<b>Нове</b>\n• швидше";
  QPointer<UpdateWindow> window = open(manifest);
  save_screenshot(grab_from_screen(window), "update-dialog");

  EXPECT_EQ(window->windowTitle(), "Dorlix · Оновлення");
  EXPECT_EQ(window->size(), QSize(560, 440));
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(window->parentWidget(), root);
  EXPECT_EQ(part<QLabel>(window, "version_line")->text(), "У тебе 1.6.1  ·  завантаження 5 МБ");
  EXPECT_EQ(part<QPlainTextEdit>(window, "notes")->toPlainText(), "<b>Нове</b>\n• швидше");
  EXPECT_EQ(part<QLabel>(window, "status_line")->textFormat(), Qt::PlainText);
  EXPECT_EQ(part<QPushButton>(window, "install_button")->text(), "⬇  Оновити зараз");
  EXPECT_EQ(part<QProgressBar>(window, "progress_bar")->value(), 0);
  EXPECT_EQ(part<QProgressBar>(window, "progress_bar")->height(), 6);
  ASSERT_NE(part<QPushButton>(window, "skip_button"), nullptr);
  QTest::mouseClick(part<QPushButton>(window, "later_button"), Qt::LeftButton);
  // The window is deleted by the event loop, not within the click, so its end is waited for.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 2000));

  // The same manifest with its optional parts taken away: empty notes give a fallback text, size 0
  // drops the download part of the version line, and critical removes the skip button.
  manifest.notes.clear();
  manifest.package.size = 0;
  manifest.critical = true;
  window = open(manifest);
  EXPECT_EQ(part<QPlainTextEdit>(window, "notes")->toPlainText(), "Опис змін не вказано.");
  EXPECT_EQ(part<QLabel>(window, "version_line")->text(), "У тебе 1.6.1");
  EXPECT_EQ(part<QPushButton>(window, "skip_button"), nullptr) << "a critical update cannot be skipped";
  window->close();
}

TEST_F(UpdateDialog, SkipIsSaved) {
  QPointer<UpdateWindow> window = open(rig.local_package());
  QTest::mouseClick(part<QPushButton>(window, "skip_button"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 2000));
  // Reads the file on disk, since a choice kept only in memory would be lost at the next start.
  EXPECT_EQ(Json::parse(dorlix::test::read_file(rig.data / "config.json")).at("update_skip_version"), "1.6.2");
}

// Every failure ends in the status line with a retry that works, and leaves no file; the
// last try succeeds and hands the verified package to the desktop while the program runs on.
TEST_F(UpdateDialog, FailuresOfferARetryThatWorks) {
  const std::string good = rig.deb;
  // One byte differs and the length stays the same, so the size check cannot catch it and the
  // digest has to.
  const std::string tampered = std::string(good).replace(10, 1, "#");
  QPointer<UpdateWindow> window = open(rig.local_package("/pkg.deb"));
  auto* install = part<QPushButton>(window, "install_button");
  auto* bar = part<QProgressBar>(window, "progress_bar");
  const fs::path updates = rig.data / "updates";

  // prepare runs just before the click, and shown is compared as the start of the status line,
  // because some messages go on with details.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* shown;
  };
  // The order matters. The 404 row needs /pkg.deb to have no reply yet, and the later rows each
  // replace the reply of the one before. The size row sends one byte more than the 614523
  // announced.
  const Case failures[] = {
      {"404", [] {}, "Не вдалося: HTTP 404"},
      {"wrong digest", [&] { rig.server.reply("GET", "/pkg.deb", 200, tampered, "application/octet-stream"); },
       "Не вдалося: контрольна сума не збіглася — файл відхилено"},
      {"more than size", [&] { rig.server.reply("GET", "/pkg.deb", 200, good + "x", "application/octet-stream"); },
       "Не вдалося: сервер надіслав більше за заявлені 614523 байт"},
      {"updates is a file",
       [&] {
         // The good package is served again, so the file standing where the folder should be is
         // the only thing left to fail.
         rig.server.reply("GET", "/pkg.deb", 200, good, "application/octet-stream");
         fs::remove_all(updates);
         dorlix::test::write_file(updates, "");
       },
       "Не вдалося: не можу завантажити: "},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // A click on a disabled button does nothing, so the failure before this one must have enabled
    // it again.
    ASSERT_TRUE(install->isEnabled());
    QTest::mouseClick(install, Qt::LeftButton);
    // Checked with no wait after the click: the dialog has to be busy before the event loop turns
    // again, or a quick second click could start another download.
    EXPECT_TRUE(window->busy());
    EXPECT_EQ(install->text(), "Завантажую…");
    EXPECT_FALSE(install->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy(); }, 10000));
    EXPECT_TRUE(status(window).startsWith(QString::fromUtf8(c.shown))) << status(window).toStdString();
    EXPECT_EQ(install->text(), "⬇  Спробувати ще раз");
    QTest::qWait(50);  // the new text lays out on the next pass of the loop
    EXPECT_GE(install->width(), install->sizeHint().width()) << "the retry text is cut";
    EXPECT_EQ(bar->value(), 0);
    // In the last row updates is a plain file, so there is no folder to look into.
    if (fs::is_directory(updates)) {
      EXPECT_TRUE(fs::is_empty(updates));
    }
  }
  save_screenshot(grab_from_screen(window), "update-dialog-failed");

  // Clears the way for the folder. The server still gives the good package from the last row, so
  // this click needs no other preparation.
  fs::remove(updates);
  QTest::mouseClick(install, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy(); }, 10000));
  EXPECT_EQ(status(window), "Пакет перевірено й відкрито для встановлення. Після оновлення перезапусти Dorlix.");
  EXPECT_EQ(bar->value(), bar->maximum());
  auto& xdg = dorlix::test::FakeXdgOpen::instance();
  // The hand-off is awaited separately, since the end of busy() alone does not show that the call
  // has been recorded.
  ASSERT_TRUE(xdg.wait_for_calls(1));
  // The package is passed as a file URL, so it is turned back into a local path before comparing.
  EXPECT_EQ(QUrl(QString::fromStdString(xdg.calls().at(0))).toLocalFile().toStdString(),
            (updates / "pkg.deb").string());
  EXPECT_EQ(dorlix::test::read_file(updates / "pkg.deb"), good);
  EXPECT_FALSE(window.isNull()) << "Dorlix runs on while the installer works";
  save_screenshot(grab_from_screen(window), "update-dialog-opened");

  // The user may have cancelled the installer: the same dialog tries again.
  EXPECT_TRUE(install->isEnabled());
  // The recorder is not cleared in between, so this hand-off is the second call, at index 1.
  QTest::mouseClick(install, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy(); }, 10000));
  ASSERT_TRUE(xdg.wait_for_calls(2));
  EXPECT_EQ(QUrl(QString::fromStdString(xdg.calls().at(1))).toLocalFile().toStdString(),
            (updates / "pkg.deb").string());
  window->close();
}

// Closing the dialog mid-download stops it: the rest of the package arrives to nobody, nothing
// is handed to the installer and no partial file stays.
TEST_F(UpdateDialog, ClosingCancelsTheDownload) {
  rig.serve_held("/held.deb");
  QPointer<UpdateWindow> window = open(rig.local_package("/held.deb"));
  dorlix::test::LogCapture log(dorlix::LOG_MAIN);
  QTest::mouseClick(part<QPushButton>(window, "install_button"), Qt::LeftButton);
  // Both conditions are needed: the download counts as running before its request has reached the
  // server.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dorlix::Updater::downloading() && !rig.server.received().empty(); }, 5000));
  QTest::qWait(200);  // the first kilobyte is on disk
  // Closing comes before release_held(), so the download cannot complete normally and must end
  // through the cancel.
  window->close();
  rig.release_held();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dorlix::Updater::downloading(); }, 5000));
  QTest::qWait(300);  // a hand-off would come through this loop
  EXPECT_TRUE(window.isNull());
  EXPECT_TRUE(dorlix::test::FakeXdgOpen::instance().calls().empty());
  EXPECT_TRUE(fs::is_empty(rig.data / "updates"));
  EXPECT_TRUE(log.contains("info завантаження оновлення скасовано: вікно закрито"));
}

// Two dialogs at once (a silent check's and a manual one): only one download runs; the other
// says so and works once the first is done. Each hands over the very file it verified.
TEST_F(UpdateDialog, TwoDialogsDownloadOneAtATime) {
  // Holds the first package back for as long as the test needs, so the overlap does not depend on
  // timing.
  rig.serve_held("/held.deb");
  QPointer<UpdateWindow> first = open(rig.local_package("/held.deb"));
  QPointer<UpdateWindow> second = open(rig.local_package());
  auto* first_install = part<QPushButton>(first, "install_button");
  auto* second_install = part<QPushButton>(second, "install_button");
  const fs::path updates = rig.data / "updates";
  auto& xdg = dorlix::test::FakeXdgOpen::instance();

  QTest::mouseClick(first_install, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dorlix::Updater::downloading() && !rig.server.received().empty(); }, 5000));
  QTest::mouseClick(second_install, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !second->busy(); }, 10000));
  // The second dialog ends with an ordinary failure, which leaves its button ready for another
  // try, while the first goes on undisturbed.
  EXPECT_EQ(status(second), "Не вдалося: інше завантаження оновлення ще не завершилось");
  EXPECT_TRUE(first->busy());

  rig.release_held();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !first->busy(); }, 10000));
  ASSERT_TRUE(xdg.wait_for_calls(1)) << status(first).toStdString();
  // The first package is read here, before the second click, because the next download empties the
  // folder.
  const fs::path first_package = QUrl(QString::fromStdString(xdg.calls().at(0))).toLocalFile().toStdString();
  EXPECT_EQ(first_package, updates / "held.deb");
  EXPECT_EQ(dorlix::test::read_file(first_package), rig.deb);

  QTest::mouseClick(second_install, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !second->busy(); }, 10000));
  ASSERT_TRUE(xdg.wait_for_calls(2)) << status(second).toStdString();
  EXPECT_EQ(QUrl(QString::fromStdString(xdg.calls().at(1))).toLocalFile().toStdString(),
            (updates / "dorlix_1.6.2_amd64.deb").string());
  // Only the second package may remain: its download removed held.deb before storing its own file.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(updates)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{updates / "dorlix_1.6.2_amd64.deb"});
  first->close();
  second->close();
}

// The silent check's dialog may appear mid-dictation: the field the user types in keeps the
// keyboard focus. A dialog the user asked for takes it.
TEST_F(UpdateDialog, SilentCheckLeavesTheFocusWhereItIs) {
  if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "needs xdotool";
  // Without a window manager the dialog cannot be given the focus when it appears, so the last
  // block is left out.
  dorlix::test::WindowManager window_manager;
  if (!window_manager.running()) std::cerr << "no window manager: focus theft on map is not exercised\n";

  QWidget editor;
  editor.setWindowTitle("editor");
  auto* field = new QLineEdit(&editor);
  (new QVBoxLayout(&editor))->addWidget(field);
  editor.resize(400, 80);
  editor.move(100, 100);
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor, 3000));
  const auto editor_window = static_cast<unsigned long>(editor.winId());
  // The editor must hold the focus before the dialog comes, or finding it there afterwards would
  // prove nothing.
  ASSERT_TRUE(dorlix::test::focus_window(editor_window, window_manager.running()));
  field->setFocus();

  // Through the controller and its timer, as at start-up: a critical update ignores the skip.
  Json feed = dorlix::test::valid_manifest();
  feed["critical"] = true;
  rig.serve_feed(feed);
  rig.cfg->set("update_skip_version", "1.6.2");
  dorlix::Dorlix app(*rig.cfg, "gsk_key", overlay.get(), rig.data.path(), nullptr, root);
  // Set before the check is scheduled, so that the timer finds the test's options in place.
  app.update_options = dorlix::test::test_options();
  app.schedule_update_check(50);
  // The controller creates the dialog itself, so the wait looks for it among root's children on
  // every pass and keeps the pointer once it is visible.
  UpdateWindow* window = nullptr;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (window = root->findChild<UpdateWindow*>()) && window->isVisible(); }, 5000));
  EXPECT_EQ(part<QPushButton>(window, "skip_button"), nullptr);
  // Focus can move a little after the window appears; an immediate check could pass too early.
  QTest::qWait(300);
  EXPECT_EQ(dorlix::test::x_input_focus(), editor_window) << "the silent dialog took the focus";
  save_screenshot(root->screen()->grabWindow(0).toImage(), "update-dialog-silent-focus");

  QProcess typing;
  // xdotool sends keys to whichever window has the focus, so the letters prove more than the
  // window id does. The event loop is kept running below while it types, because the editor
  // receives its key events there.
  typing.start("xdotool", {"type", "--delay", "20", "ok"});
  ASSERT_TRUE(typing.waitForStarted(3000));
  while (typing.state() != QProcess::NotRunning) QTest::qWait(20);
  EXPECT_TRUE(QTest::qWaitFor([&] { return field->text() == "ok"; }, 3000)) << field->text().toStdString();
  window->close();

  if (window_manager.running()) {
    QPointer<UpdateWindow> asked = open(rig.local_package(), true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dorlix::test::x_input_focus() == asked->winId(); }, 3000))
        << "a dialog the user asked for takes the focus";
    asked->close();
  }
}

}  // namespace
