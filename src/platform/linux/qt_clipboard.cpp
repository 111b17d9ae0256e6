#include "platform/clipboard.h"

#include "core/gui_thread.h"
#include "core/log.h"

#include <QClipboard>
#include <QGuiApplication>

#include <chrono>
#include <future>
#include <memory>

namespace dorlix {

bool set_clipboard_text(const std::string& text, int timeout_ms) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    logger(LOG_REC)->warn("clipboard: no GUI application, text not set");
    return false;
  }
  // An X11 clipboard belongs to the thread that answers paste requests, which is the GUI one.
  auto apply = [text = QString::fromStdString(text)] { QGuiApplication::clipboard()->setText(text); };
  if (on_gui_thread()) {
    apply();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> applied = done->get_future();
  post_to_gui([apply, done] {
    apply();
    done->set_value();
  });
  if (applied.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
    logger(LOG_REC)->warn("clipboard: GUI thread did not set the text within {} ms", timeout_ms);
    return false;
  }
  return true;
}

}  // namespace dorlix
