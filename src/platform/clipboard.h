#pragma once

#include <memory>
#include <string>
#include <vector>

namespace dorlix {

// Puts `text` on the system clipboard; callable from any thread. Off the GUI thread it waits
// until the GUI thread has done it (at most `timeout_ms`), because callers paste right after.
// False when no GUI application exists or the GUI thread did not get to it in time.
// Once start-up has installed clipboard back-ends (a Wayland desktop), they are tried in order
// instead, and false means none of them took the text.
bool set_clipboard_text(const std::string& text, int timeout_ms = 2000);

// One way of owning the system clipboard.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual std::string name() const = 0;
  // Owns CLIPBOARD (and PRIMARY when `primary_too`) with `text` until someone else takes it.
  // False, after logging why, when the desktop did not take it. Never throws.
  virtual bool set_text(const std::string& text, bool primary_too) = 0;
};

// Start-up: the back-ends set_clipboard_text tries, in order. An empty list restores Qt's clipboard.
void install_clipboard_backends(std::vector<std::unique_ptr<ClipboardBackend>> backends, bool primary_too = false);

// Qt's clipboard on the GUI thread, as set_clipboard_text uses without back-ends (X11, XWayland).
std::unique_ptr<ClipboardBackend> make_qt_clipboard_backend(int timeout_ms = 2000);

}  // namespace dorlix
