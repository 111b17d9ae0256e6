#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

namespace dorlix {

enum class CrosstalkMode { off = 1, strict, smart };

// The mode named by a configuration value; nothing for a name that is not a mode.
std::optional<CrosstalkMode> parse_crosstalk_mode(std::string_view name);
std::string_view crosstalk_mode_name(CrosstalkMode mode);

// Wall-clock seconds since the epoch.
double wall_clock_seconds();

// Shared by the two chunkers of a meeting: the system chunker marks when its channel sounds, and
// in strict mode the microphone chunker drops its audio meanwhile. The system channel's capture
// thread writes the time, the microphone's reads it and the GUI sets the mode, so both are atomic.
class Crosstalk {
 public:
  using Clock = std::function<double()>;

  explicit Crosstalk(CrosstalkMode mode = CrosstalkMode::smart, double suppress_window = 1.2,
                     Clock clock = wall_clock_seconds);

  void mark_system(float level);
  bool should_drop_mic(float level) const;

  CrosstalkMode mode() const { return mode_.load(std::memory_order_relaxed); }
  void set_mode(CrosstalkMode mode) { mode_.store(mode, std::memory_order_relaxed); }
  // A name that is not a mode leaves the mode as it is and answers false.
  bool set_mode(std::string_view name);

  double suppress_window() const { return suppress_window_; }

 private:
  std::atomic<CrosstalkMode> mode_;
  double suppress_window_;
  Clock clock_;
  std::atomic<double> system_until_{0.0};
};

}  // namespace dorlix
