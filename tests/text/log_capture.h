/*
 * Hooks an in-memory sink into a named logger so that a test can search what was logged. The
 * constructor lowers the level to debug and the destructor puts the old level back, so create the
 * object before the call under test.
 */
#pragma once

#include "core/log.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>

namespace dorlix::test {

// Collects what one logger writes while the object lives.
class LogCapture {
 public:
  // The buffer holds the last 64 messages; contains() can't find older ones.
  explicit LogCapture(const std::string& name)
      : logger_(logger(name)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Compares pointers, so only this object's sink is removed and the logger's others stay.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(const std::string& part) const {
    for (const auto& line : sink_->last_formatted()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace dorlix::test
