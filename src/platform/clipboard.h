#pragma once

#include <string>

namespace dorlix {

// Puts `text` on the system clipboard; callable from any thread. Off the GUI thread it waits
// until the GUI thread has done it (at most `timeout_ms`), because callers paste right after.
// False when no GUI application exists or the GUI thread did not get to it in time.
bool set_clipboard_text(const std::string& text, int timeout_ms = 2000);

}  // namespace dorlix
