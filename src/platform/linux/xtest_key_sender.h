#pragma once

#include "platform/key_sender.h"

#include <string>
#include <vector>

namespace dorlix {

// XTest keystrokes on the named X display (empty: the one in DISPLAY). Every call opens its
// own connection, so callers on any thread share nothing. The paste becomes Ctrl+Shift+V when
// the focused window is a terminal (TERMINAL_CLASSES plus `extra_terminals`).
std::unique_ptr<KeySender> make_xtest_key_sender(std::string display_name = {},
                                                 std::vector<std::string> extra_terminals = {});

}  // namespace dorlix
