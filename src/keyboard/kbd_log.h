#pragma once

#include "core/log.h"

namespace dorlix {

// The keyboard's own log channel.
inline auto kbd() { return logger(LOG_KBD); }

}  // namespace dorlix
