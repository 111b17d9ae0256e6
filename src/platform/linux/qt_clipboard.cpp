#include "platform/clipboard.h"

#include "core/gui_thread.h"
#include "core/log.h"
#include "core/step_trace.h"

#include <QClipboard>
#include <QGuiApplication>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace dorlix {
namespace {

bool set_qt_clipboard(const std::string& text, bool primary_too, int timeout_ms) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    logger(LOG_REC)->warn("clipboard: no GUI application, text not set");
    return false;
  }
  // An X11 clipboard belongs to the thread that answers paste requests, which is the GUI one.
  auto apply = [text = QString::fromStdString(text), primary_too] {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(text);
    if (primary_too && clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
  };
  if (on_gui_thread()) {
    apply();
    return true;
  }
  auto done = std::make_shared<std::promise<StepTrace::Clock::time_point>>();
  std::future<StepTrace::Clock::time_point> applied = done->get_future();
  post_to_gui([apply, done] {
    const auto started = StepTrace::Clock::now();
    apply();
    done->set_value(started);
  });
  if (applied.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
    logger(LOG_REC)->warn("clipboard: GUI thread did not set the text within {} ms", timeout_ms);
    return false;
  }
  trace_step("clip_gui", applied.get());
  return true;
}

class QtClipboardBackend : public ClipboardBackend {
 public:
  explicit QtClipboardBackend(int timeout_ms) : timeout_ms_(timeout_ms) {}
  std::string name() const override { return "x11-clipboard"; }
  bool set_text(const std::string& text, bool primary_too) override {
    return set_qt_clipboard(text, primary_too, timeout_ms_);
  }

 private:
  int timeout_ms_;
};

using Backends = std::vector<std::unique_ptr<ClipboardBackend>>;

struct Installed {
  std::mutex mutex;  // guards the two fields only: a write may wait on the GUI thread, which may write too
  // A writer's copy of the pointer keeps the old back-ends alive if a new list is installed during
  // its write.
  std::shared_ptr<const Backends> backends;
  bool primary_too = false;
};

Installed& installed() {
  static Installed* state = new Installed;  // outlives every thread that may still write
  return *state;
}

}  // namespace

void install_clipboard_backends(std::vector<std::unique_ptr<ClipboardBackend>> backends, bool primary_too) {
  Installed& state = installed();
  // An empty list is stored as null, which set_clipboard_text takes as the sign to use Qt
  // directly.
  auto list = backends.empty() ? nullptr : std::make_shared<const Backends>(std::move(backends));
  std::lock_guard lock(state.mutex);
  state.backends = std::move(list);
  state.primary_too = primary_too;
}

std::unique_ptr<ClipboardBackend> make_qt_clipboard_backend(int timeout_ms) {
  return std::make_unique<QtClipboardBackend>(timeout_ms);
}

bool set_clipboard_text(const std::string& text, int timeout_ms) {
  Installed& state = installed();
  std::shared_ptr<const Backends> backends;
  bool primary_too = false;
  {
    std::lock_guard lock(state.mutex);
    backends = state.backends;
    primary_too = state.primary_too;
  }
  // Only this path uses the caller's timeout; QtClipboardBackend waits for the one it was built
  // with.
  if (!backends) return set_qt_clipboard(text, false, timeout_ms);
  for (const auto& backend : *backends) {
    if (backend->set_text(text, primary_too)) return true;
    logger(LOG_REC)->warn("clipboard: {} did not take the text, trying the next", backend->name());
  }
  logger(LOG_REC)->error("clipboard: no back-end took the text");
  return false;
}

}  // namespace dorlix
