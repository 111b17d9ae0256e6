#pragma once

#include <functional>
#include <string>

namespace dorlix {

// A toast button: (label, callback, accented). A button without callback only closes the toast.
struct ToastAction {
  std::string label;
  std::function<void()> callback;
  bool accented = false;
};

inline constexpr int TOAST_TIMEOUT_MS = 30000;

}  // namespace dorlix
