#include "platform/keysym_name.h"

#include <X11/Xlib.h>

namespace dorlix {

std::string keysym_name(std::uint32_t keysym) {
  if (keysym == 0) return {};
  // A static table lookup inside Xlib: no display connection needed.
  const char* name = XKeysymToString(static_cast<KeySym>(keysym));
  return name ? std::string(name) : std::string();
}

}  // namespace dorlix
