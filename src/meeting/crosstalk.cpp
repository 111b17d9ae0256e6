/*
 * Decides when microphone audio gives way to system audio, using one moving deadline. Each system
 * mark sets it to the current time plus the window, and the microphone check compares the clock
 * with it.
 */
#include "meeting/crosstalk.h"

#include <chrono>
#include <utility>

namespace dorlix {

std::optional<CrosstalkMode> parse_crosstalk_mode(std::string_view name) {
  // Names match exactly, so "Strict" is not a mode.
  if (name == "off") return CrosstalkMode::off;
  if (name == "strict") return CrosstalkMode::strict;
  if (name == "smart") return CrosstalkMode::smart;
  return std::nullopt;
}

std::string_view crosstalk_mode_name(CrosstalkMode mode) {
  switch (mode) {
    case CrosstalkMode::off: return "off";
    case CrosstalkMode::strict: return "strict";
    case CrosstalkMode::smart: return "smart";
  }
  return "smart";
}

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Crosstalk::Crosstalk(CrosstalkMode mode, double suppress_window, Clock clock)
    : mode_(mode), suppress_window_(suppress_window), clock_(clock ? std::move(clock) : Clock(wall_clock_seconds)) {}

void Crosstalk::mark_system(float /*level*/) {
  // With a 1.2 s window, a mark at 100.0 lasts until 101.2, and another at 100.5 extends it to
  // 101.7. Marks are stored in every mode, so switching to strict takes effect at once.
  system_until_.store(clock_() + suppress_window_, std::memory_order_relaxed);
}

bool Crosstalk::should_drop_mic(float /*level*/) const {
  // The microphone's own level is not weighed: a quieter voice under headphones is still the user's.
  return mode() == CrosstalkMode::strict && clock_() < system_until_.load(std::memory_order_relaxed);
}

bool Crosstalk::set_mode(std::string_view name) {
  const auto mode = parse_crosstalk_mode(name);
  if (!mode) return false;
  set_mode(*mode);
  return true;
}

}  // namespace dorlix
