#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

namespace dorlix {

// When each step of one dictation happened, on the monotonic clock, for a single DEBUG line
// once the dictation is over: a step itself only reads the clock.
class StepTrace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_STEPS = 40;

  // Steps past MAX_STEPS are dropped. The names must outlive the trace (string literals).
  void mark(const char* step, Clock::time_point at = Clock::now());
  bool empty() const { return count_ == 0; }

  // "trace t0=<monotonic µs of the first step> first=0 second=<µs after the first> ...", steps
  // in the order they were marked.
  std::string line() const;

 private:
  std::array<const char*, MAX_STEPS> names_{};
  std::array<Clock::time_point, MAX_STEPS> times_{};
  std::size_t count_ = 0;
};

// Marks the trace of the dictation the calling thread works on; nothing when there is none.
void trace_step(const char* step, StepTrace::Clock::time_point at = StepTrace::Clock::now());

// Makes `trace` (may be null) the calling thread's trace for this scope.
class TraceScope {
 public:
  explicit TraceScope(StepTrace* trace);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  StepTrace* previous_;
};

}  // namespace dorlix
