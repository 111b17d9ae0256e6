#pragma once

#include <string>

namespace dorlix {

// The status pill the controller shows ("recording", "transcribing", "done", "error", "idle").
// Callable from any thread; never blocks.
class StatusDisplay {
 public:
  virtual ~StatusDisplay() = default;
  virtual void set_status(const std::string& kind, const std::string& text, int auto_hide_ms = 0) = 0;
  virtual void hide_status() = 0;
};

}  // namespace dorlix
