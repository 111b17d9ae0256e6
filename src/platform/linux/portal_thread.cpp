#include "platform/linux/portal_thread.h"

#include "core/threads.h"

#include <QCoreApplication>

#include <chrono>
#include <future>
#include <stdexcept>

namespace dorlix {

PortalThread::PortalThread() {
  if (!QCoreApplication::instance()) throw std::runtime_error("the desktop portals need a Qt application object");
  thread_ = std::make_unique<QThread>();
  thread_->setObjectName("portal");
  context_ = new QObject;
  context_->moveToThread(thread_.get());
  QObject::connect(thread_.get(), &QThread::finished, context_, &QObject::deleteLater);
  thread_->start();
  post([] { set_thread_name("portal"); });
}

PortalThread::~PortalThread() {
  if (!thread_) return;
  thread_->quit();
  if (on_thread()) {
    // Joining itself would never return: the loop ends once this call stack unwinds, and the
    // thread object deletes itself through the creator's event loop.
    QObject::connect(thread_.get(), &QThread::finished, thread_.get(), &QObject::deleteLater);
    thread_.release();  // NOLINT(bugprone-unused-return-value): deleteLater owns it now
    return;
  }
  thread_->wait();
}

void PortalThread::post(std::function<void()> fn) const {
  QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

bool PortalThread::run(std::function<void()> fn, int timeout_ms) const {
  if (on_thread()) {
    fn();
    return true;
  }
  // Shared with the queued call, so a call that ends after the timeout still has a live promise to
  // set. The timeout does not cancel `fn`: what it captures must stay valid until it has run.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  post([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  return finished.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

}  // namespace dorlix
