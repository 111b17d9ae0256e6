#pragma once

// What the tests that send real keys on the shared display have in common: a GUI loop that keeps
// turning while they wait, and a keyboard layout with a locked group that is put back afterwards.

#include <QApplication>
#include <QProcess>
#include <QThread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace dorlix::test {

// Keeps the GUI thread's loop running, as the program's main thread does, until `done`.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Runs `work` on a worker thread while the GUI loop keeps turning; false when it outlasted the wait.
inline bool run_on_worker(const std::function<void()>& work, int timeout_ms = 10000) {
  std::atomic<bool> finished = false;
  std::thread worker([&] {
    work();
    finished = true;
  });
  const bool ok = wait_until([&] { return finished.load(); }, timeout_ms);
  worker.join();
  return ok;
}

// Sets the display's layouts for the object's life; a locked group is unlocked and the plain "us"
// layout comes back at restore() or when the object goes, so no later test types in Cyrillic.
class KeyboardGroups {
 public:
  explicit KeyboardGroups(const QString& layouts)
      : layout_set_(QProcess::execute("setxkbmap", {"-layout", layouts}) == 0) {}
  ~KeyboardGroups() { restore(); }
  KeyboardGroups(const KeyboardGroups&) = delete;
  KeyboardGroups& operator=(const KeyboardGroups&) = delete;

  bool layout_set() const { return layout_set_; }

  // Locks `group` on a connection of its own; the group the server then reports, or nothing
  // without a display.
  std::optional<int> lock(int group) {
    if (!display_) display_ = XOpenDisplay(nullptr);
    if (!display_) return std::nullopt;
    XkbLockGroup(display_, XkbUseCoreKbd, group);
    XSync(display_, False);
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return state.group;
  }

  void restore() {
    if (display_) {
      XkbLockGroup(display_, XkbUseCoreKbd, 0);
      XSync(display_, False);
      XCloseDisplay(display_);
      display_ = nullptr;
    }
    if (!restored_) QProcess::execute("setxkbmap", {"-layout", "us"});
    restored_ = true;
  }

 private:
  bool layout_set_;
  bool restored_ = false;
  Display* display_ = nullptr;
};

}  // namespace dorlix::test
