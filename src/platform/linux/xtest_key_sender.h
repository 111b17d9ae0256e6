#pragma once

#include "platform/key_sender.h"

#include <string>

namespace dorlix {

// XTest keystrokes on the named X display (empty: the one in DISPLAY). Every call opens its
// own connection, so callers on any thread share nothing.
std::unique_ptr<KeySender> make_xtest_key_sender(std::string display_name = {});

}  // namespace dorlix
