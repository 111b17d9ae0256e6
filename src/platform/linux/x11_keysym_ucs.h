#pragma once

namespace dorlix {

// The character an X11 keysym types, 0 when it types none (function and modifier keys).
char32_t keysym_to_ucs(unsigned long keysym);

}  // namespace dorlix
