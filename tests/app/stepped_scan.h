#pragma once

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dorlix::test {

// Feeds the call detector's thread one scripted poll at a time and moves its clock by a poll's
// length before each, so a test sees the controller's state between two polls.
class SteppedScan {
 public:
  // What the detector's thread calls: waits for the test to allow the next poll.
  std::vector<std::string> scan() {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return allowed_ >= entered_ || finished_; });
    return finished_ ? std::vector<std::string>{} : next_;
  }
  double now() const { return now_.load(); }

  // One poll that sees `programs`; returns when it is over and the next one waits.
  bool poll(std::vector<std::string> programs, double seconds_after_last) {
    std::unique_lock lock(mutex_);
    next_ = std::move(programs);
    now_ = now_.load() + seconds_after_last;
    ++allowed_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ > allowed_; });
  }

  // Lets the thread run free so the detector can stop; later polls see nothing.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> next_;
  int entered_ = 0;
  int allowed_ = 0;
  bool finished_ = false;
  std::atomic<double> now_{1000};
};

// Runs the queued work (toasts are built there) until nothing more is posted.
inline void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents);
}

// The message of each toast on screen under `root`, oldest first.
inline std::vector<std::string> toast_texts(QWidget* root) {
  std::vector<std::string> texts;
  for (QWidget* toast : root->findChildren<QWidget*>("toast")) {
    if (!toast->isVisible()) continue;
    if (auto* message = toast->findChild<QLabel*>("message")) texts.push_back(message->text().toStdString());
  }
  return texts;
}

inline QWidget* last_toast(QWidget* root) {
  QWidget* last = nullptr;
  for (QWidget* toast : root->findChildren<QWidget*>("toast"))
    if (toast->isVisible()) last = toast;
  return last;
}

inline QPushButton* toast_button(QWidget* toast, const std::string& label) {
  if (!toast) return nullptr;
  for (auto* button : toast->findChildren<QPushButton*>())
    if (button->text().toStdString() == label) return button;
  return nullptr;
}

}  // namespace dorlix::test
