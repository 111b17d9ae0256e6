#pragma once

#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace dorlix {

struct WindowClass {
  std::string instance;
  std::string window_class;
};

// WM_CLASS of the window that has the keyboard focus: the focus window or its nearest ancestor
// with a class; under PointerRoot the window below the pointer; failing both, the root's
// _NET_ACTIVE_WINDOW. Nothing when no class is found or the server reports any error on the way.
std::optional<WindowClass> focused_window_class(Display* display);

}  // namespace dorlix
