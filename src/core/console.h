#pragma once

#include <string>

namespace dorlix {

// One line on standard output, the program's console (flushed: lines must not wait for exit).
void console_line(const std::string& line);

}  // namespace dorlix
