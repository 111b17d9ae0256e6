#pragma once
#include <functional>
#include <string>
namespace dorlix {
// A meeting window's add_line, or empty when there is no window.
using MeetingLineSink = std::function<void(const std::string& role, const std::string& text, const std::string& ts)>;
}  // namespace dorlix
