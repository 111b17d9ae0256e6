#pragma once

#include "platform/key_sender.h"

#include <optional>
#include <string>
#include <vector>

namespace dorlix {

// XTest keystrokes on the named X display (empty: the one in DISPLAY), on one connection kept
// open from the first call and opened again when the server drops it; callers on any thread take
// turns. The paste becomes Ctrl+Shift+V when the focused window is a terminal
// (TERMINAL_CLASSES plus `extra_terminals`).
std::unique_ptr<KeySender> make_xtest_key_sender(std::string display_name = {},
                                                 std::vector<std::string> extra_terminals = {});

// XTest as a back-end of a chain; it reaches only X11 windows (under Wayland: XWayland ones).
std::unique_ptr<KeyBackend> make_xtest_key_backend(std::string display_name = {});

// The X11 window with the keyboard focus on that display. Under Wayland, XWayland reports a
// focus only while one of its windows has it, so an answer also means "an XWayland window".
std::optional<FocusedApp> x11_focused_app(const std::string& display_name = {});

}  // namespace dorlix
