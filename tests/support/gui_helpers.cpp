/*
 * Screen grabs, pixel checks, X focus control and a window manager for the GUI tests. The X side
 * is driven through outside programs: xdotool reads and sets the focus, xprop reads the window
 * manager's property, and icewm is started when no manager answers. Failure comes back as a null
 * image, 0, false or an empty string, so callers have to check the result.
 */
#include "support/gui_helpers.h"

#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cstdlib>

namespace dorlix::test {

QImage grab_from_screen(QWidget* window) {
  // A window that is not exposed within 3 seconds gives a null image, which pixel_is then reports
  // as a point outside a 0x0 image.
  if (!QTest::qWaitForWindowExposed(window, 3000)) return {};
  // Give the window one more paint after exposure.
  QTest::qWait(150);
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  // The frame geometry includes the title bar and borders, so image coordinates count from the
  // frame's corner and not from the widget's own area.
  const QRect at = window->frameGeometry();
  // Window id 0 grabs the screen itself, so whatever covers the window is in the image too.
  return screen->grabWindow(0, at.x(), at.y(), at.width(), at.height()).toImage().convertToFormat(QImage::Format_RGB32);
}

std::filesystem::path save_screenshot(const QImage& image, const QString& name) {
  const std::filesystem::path dir = DORLIX_SHOTS_DIR;
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / (name.toStdString() + ".png");
  image.save(QString::fromStdString(path.string()));
  return path;
}

::testing::AssertionResult pixel_is(const QImage& image, QPoint at, const QColor& expected, int tolerance) {
  if (!image.valid(at)) {
    return ::testing::AssertionFailure() << "(" << at.x() << "," << at.y() << ") is outside the " << image.width()
                                         << "x" << image.height() << " image";
  }
  const QColor actual = image.pixelColor(at);
  // The limit is inclusive and alpha is not compared: with tolerance 12, an expected red of 200
  // accepts 188 to 212.
  const bool close = std::abs(actual.red() - expected.red()) <= tolerance &&
                     std::abs(actual.green() - expected.green()) <= tolerance &&
                     std::abs(actual.blue() - expected.blue()) <= tolerance;
  if (close) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << at.x() << "," << at.y() << ") is " << actual.name().toStdString()
                                       << ", expected " << expected.name().toStdString();
}

unsigned long x_input_focus() {
  QProcess xdotool;
  // Without -f, xdotool climbs from the focused window to a top-level one and would report a
  // different id.
  xdotool.start("xdotool", {"getwindowfocus", "-f"});
  if (!xdotool.waitForFinished(3000)) return 0;
  return xdotool.readAllStandardOutput().trimmed().toULong();
}

bool focus_window(unsigned long window, bool through_window_manager) {
  QProcess xdotool;
  // windowactivate asks the window manager to activate the window, so it needs one running;
  // windowfocus sets the X focus directly.
  xdotool.start("xdotool",
                {through_window_manager ? "windowactivate" : "windowfocus", "--sync", QString::number(window)});
  // Keep the event loop running: the window must answer the window manager meanwhile.
  while (xdotool.state() != QProcess::NotRunning) QTest::qWait(20);
  // A clean exit is not enough: the focus is read back for up to 3 seconds until it is the
  // requested window.
  return xdotool.exitCode() == 0 && QTest::qWaitFor([&] { return x_input_focus() == window; }, 3000);
}

namespace {
QString run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(3000) || process.exitCode() != 0) return {};
  return QString::fromUtf8(process.readAllStandardOutput());
}

// A window manager that has gone leaves its check property behind; the window it names must exist.
bool window_manager_present() {
  const QString check = run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
  // xprop puts the window id after "# "; without the property there is no such mark, and no
  // manager is reported.
  const qsizetype hash = check.indexOf("# ");
  if (hash < 0) return false;
  const QString window = check.mid(hash + 2).trimmed();
  return !run("xprop", {"-id", window, "_NET_SUPPORTING_WM_CHECK"}).isEmpty();
}
}  // namespace

WindowManager::WindowManager() {
  if (window_manager_present()) {
    // process_ stays null here, so the destructor neither stops a manager it did not start nor
    // removes its property.
    running_ = true;
    return;
  }
  const QString icewm = QStandardPaths::findExecutable("icewm");
  if (icewm.isEmpty()) return;
  process_ = new QProcess();
  process_->start(icewm, {});
  // A started process is not managing windows yet, hence the second wait for its property.
  running_ = process_->waitForStarted(3000) && QTest::qWaitFor(window_manager_present, 5000);
}

WindowManager::~WindowManager() {
  if (!process_) return;
  process_->terminate();
  if (!process_->waitForFinished(3000)) process_->kill();
  process_->waitForFinished(1000);
  delete process_;
  // Done only after the process has ended, so that the root window no longer names a manager that
  // is gone.
  run("xprop", {"-root", "-remove", "_NET_SUPPORTING_WM_CHECK"});
}

}  // namespace dorlix::test
