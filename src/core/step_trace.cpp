/*
 * Collects named time points in fixed arrays and renders them as one line of offsets from the
 * first. A thread-local pointer lets nested calls mark the running trace without being passed it.
 */
#include "core/step_trace.h"

namespace dorlix {
namespace {

thread_local StepTrace* current = nullptr;

long long micros(StepTrace::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

void StepTrace::mark(const char* step, Clock::time_point at) {
  if (count_ >= MAX_STEPS) return;
  names_[count_] = step;
  times_[count_] = at;
  ++count_;
}

std::string StepTrace::line() const {
  std::string out = "trace";
  if (count_ == 0) return out;
  const Clock::time_point t0 = times_[0];
  out += " t0=" + std::to_string(micros(t0.time_since_epoch()));
  for (std::size_t i = 0; i < count_; ++i) {
    out += ' ';
    out += names_[i];
    out += '=';
    out += std::to_string(micros(times_[i] - t0));
  }
  return out;
}

void trace_step(const char* step, StepTrace::Clock::time_point at) {
  if (current) current->mark(step, at);
}

TraceScope::TraceScope(StepTrace* trace) : previous_(current) { current = trace; }

// Restoring the outer pointer instead of null lets scopes nest, as long as they end in reverse
// order.
TraceScope::~TraceScope() { current = previous_; }

}  // namespace dorlix
