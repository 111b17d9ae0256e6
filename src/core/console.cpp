/*
 * Prints whole lines under one mutex, so lines from several threads do not mix.
 */
#include "core/console.h"

#include <cstdio>
#include <mutex>

namespace dorlix {

void console_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace dorlix
