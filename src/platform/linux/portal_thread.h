#pragma once

#include <QObject>
#include <QThread>

#include <functional>
#include <memory>

namespace dorlix {

// The thread "portal": an event loop of its own, so that D-Bus signals reach the portal objects
// without the GUI thread (or any caller) ever waiting on the bus.
class PortalThread {
 public:
  // Throws std::runtime_error when no Qt application exists: QtDBus needs one.
  PortalThread();
  // Ends the loop and joins it. From the thread itself (a callback that drops its owner) the
  // loop is told to end and the thread object is left to finish on its own.
  ~PortalThread();
  PortalThread(const PortalThread&) = delete;
  PortalThread& operator=(const PortalThread&) = delete;

  QThread* thread() const { return thread_.get(); }
  bool on_thread() const { return QThread::currentThread() == thread_.get(); }
  // Queues `fn` to the thread; never blocks.
  void post(std::function<void()> fn) const;
  // Runs `fn` there and waits for it at most `timeout_ms`; runs it at once when called there.
  // False when it did not finish in time.
  bool run(std::function<void()> fn, int timeout_ms) const;

 private:
  std::unique_ptr<QThread> thread_;
  QObject* context_ = nullptr;  // lives on the thread; the target of posted calls
};

}  // namespace dorlix
