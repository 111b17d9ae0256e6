/*
 * Turns queued status entries into one current state and works out the bar levels drawn beside it.
 * Entries wait behind the mutex until pump swaps them out and applies them; expire later clears
 * the hide deadline. The caller passes in the time, so pump and expire must be fed from the same
 * clock.
 */
#include "shell/overlay_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace dorlix {

const std::map<std::string, KindColors> THEME = {
    {"idle", {"#7a818c", "#1a1d23"}}, {"recording", {"#ff6b6b", "#231619"}}, {"transcribing", {"#7fb2ff", "#161b23"}},
    {"done", {"#7fd47f", "#161f19"}}, {"error", {"#ff6b6b", "#231619"}},
};

const KindColors& kind_colors(const std::string& kind) {
  auto found = THEME.find(kind);
  return found != THEME.end() ? found->second : THEME.at("idle");
}

bool StatusBoard::push(StatusEntry entry) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(entry));
  return queue_.size() == 1;
}

bool StatusBoard::queue_empty() {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

int StatusBoard::pump(std::int64_t now_ms) {
  std::deque<StatusEntry> taken;
  {
    // Swap under the lock so a pushing thread never waits for the entries to be applied.
    std::lock_guard lock(mutex_);
    taken.swap(queue_);
  }
  for (const StatusEntry& entry : taken) apply(entry, now_ms);
  return static_cast<int>(taken.size());
}

void StatusBoard::apply(const StatusEntry& entry, std::int64_t now_ms) {
  if (entry.kind == HIDE_KIND) {
    // A pending auto-hide stays: it can only hide again.
    visible_ = false;
    return;
  }
  kind_ = entry.kind;
  text_ = entry.text;
  visible_ = true;
  if (entry.auto_hide_ms > 0) {
    hide_at_ms_ = now_ms + entry.auto_hide_ms;
  } else {
    // A status without a limit cancels the deadline of the one before, which would otherwise hide
    // it early.
    hide_at_ms_.reset();
  }
}

bool StatusBoard::expire(std::int64_t now_ms) {
  if (!hide_at_ms_ || now_ms < *hide_at_ms_) return false;
  hide_at_ms_.reset();
  // After an explicit hide the deadline still runs out here, but the result is false because
  // nothing changes on screen.
  const bool was_visible = visible_;
  visible_ = false;
  return was_visible;
}

double bar_half_height(double level) {
  const double v = std::clamp(level, 0.0, 1.0);
  // The power below 1 lifts quiet sound: level 0.1 gives 1 + 0.2 * 9 = 2.8 px, where a linear
  // scale gives 1.9.
  return 1.0 + std::pow(v, 0.7) * (WAVE_H / 2.0 - 2.0);
}

void Wave::frame(const std::string& kind, double level, double now_s) {
  if (kind == "recording") {
    // std::clamp would let a NaN through, and it would then travel across the bars.
    const double v = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0.0;
    std::rotate(levels_.begin(), levels_.begin() + 1, levels_.end());
    levels_.back() = v;
  } else if (kind == "transcribing") {
    const double t = now_s * 3.0;
    for (int i = 0; i < BARS; ++i) levels_[i] = 0.25 + 0.2 * std::sin(t + 0.5 * i);
  } else {
    for (double& v : levels_) v *= 0.75;
  }
}

}  // namespace dorlix
