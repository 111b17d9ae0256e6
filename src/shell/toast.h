#pragma once

#include "shell/toast_action.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QTimer;

namespace dorlix {

// A rounded card at the top centre of the screen with a message and its buttons. It only offers:
// nothing happens unless a button is clicked, and it closes itself after `timeout_ms`.
// Built and shown at once, on the GUI thread; the window deletes itself when closed, so keep a
// QPointer to it rather than a plain pointer. `close()` is safe to call twice.
class Toast : public QWidget {
 public:
  Toast(QWidget* root, const std::string& text, std::vector<ToastAction> actions, int timeout_ms = TOAST_TIMEOUT_MS);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void run(const ToastAction& action);

  QTimer* timeout_timer_ = nullptr;
};

// Any thread: schedules a toast as a child of `root` on the GUI thread and returns at once.
// Without a root (no overlay) nothing is shown and no callback ever runs, unless a fallback is set.
void show_toast(QWidget* root, const std::string& text, std::vector<ToastAction> actions,
                int timeout_ms = TOAST_TIMEOUT_MS);

// As show_toast, but the toast last shown under the same `tag` closes first if still open, so a
// run of such messages (a hundred dictations recognised as the network returns) is one card, the
// newest, and not a hundred windows stacked on one spot.
void show_toast_replacing(QWidget* root, const std::string& tag, const std::string& text,
                          std::vector<ToastAction> actions, int timeout_ms = TOAST_TIMEOUT_MS);

// Where no window of ours can show (no X server), every toast goes to `fallback` instead, root or
// not. Any thread; an empty function restores the windows.
using ToastFallback = std::function<void(const std::string& text, std::vector<ToastAction> actions, int timeout_ms)>;
void set_toast_fallback(ToastFallback fallback);

}  // namespace dorlix
