#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QString>

#include <filesystem>

class QProcess;
class QWidget;

namespace dorlix::test {

// Skips the test when there is no X display to put windows on.
#define DORLIX_REQUIRE_DISPLAY()                                                 \
  do {                                                                           \
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)"; \
  } while (0)

// Waits until the window is mapped and drawn, then reads it back from the X screen, so the image
// shows what a person would see there (position, stacking and all).
QImage grab_from_screen(QWidget* window);

// Saves under the build folder's screenshots/ and returns the path.
std::filesystem::path save_screenshot(const QImage& image, const QString& name);

// A pixel matches a colour within a small tolerance per channel (antialiasing, window opacity).
::testing::AssertionResult pixel_is(const QImage& image, QPoint at, const QColor& expected, int tolerance = 12);

// The X window that has the keyboard focus (0 when none or PointerRoot), as xdotool sees it.
unsigned long x_input_focus();
// Gives the X keyboard focus to `window` the way a user's click would reach it.
bool focus_window(unsigned long window, bool through_window_manager);

// Runs icewm on the display for the object's life unless a window manager is already there.
// Only a window manager hands the focus to newly mapped windows, which is the theft to test for.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return running_; }

 private:
  QProcess* process_ = nullptr;
  bool running_ = false;
};

}  // namespace dorlix::test
