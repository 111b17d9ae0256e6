/*
 * Hands callables to the thread that owns the application object and tells callers whether they
 * already run there; without such an object, work is dropped and the answer is false.
 */
#include "core/gui_thread.h"

#include "core/log.h"
#include "core/thread_order.h"

#include <QCoreApplication>
#include <QThread>

namespace dorlix {

void post_to_gui(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    logger(LOG_MAIN)->warn("post_to_gui: no application object, call dropped");
    return;
  }
  post_queued(app, std::move(work));
}

bool on_gui_thread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

QThread* thread_of(const QObject* object) { return object->thread(); }

}  // namespace dorlix
