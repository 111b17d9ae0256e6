#pragma once

// What the overlay shows, kept apart from its window so it can be tested without a display.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace dorlix {

inline constexpr int BARS = 13;
inline constexpr int BAR_W = 3;           // px
inline constexpr int BAR_GAP = 3;         // px
inline constexpr int WAVE_H = 22;         // px
inline constexpr int FPS_MS = 40;         // animation period
inline constexpr int PUMP_MS = 50;        // status queue polling period
inline constexpr int BOTTOM_GAP_PX = 90;  // window bottom above the screen bottom

inline constexpr const char* HIDE_KIND = "hide";

struct KindColors {
  const char* foreground;  // dot and bars
  const char* background;
};
// Colours per status kind; unknown kinds look "idle".
extern const std::map<std::string, KindColors> THEME;
const KindColors& kind_colors(const std::string& kind);

struct StatusEntry {
  std::string kind;  // HIDE_KIND hides the overlay
  std::string text;
  int auto_hide_ms = 0;  // 0: stays until the next status or hide
};

// The status queue and the state it leads to. `push` is for any thread and only holds a small
// lock for the append; everything else runs on the GUI thread.
class StatusBoard {
 public:
  // True when the queue was empty, so the pump, which rests while nothing waits, must be woken.
  bool push(StatusEntry entry);
  bool queue_empty();

  // Applies every queued entry, oldest first. Returns how many were applied.
  int pump(std::int64_t now_ms);
  // Hides when a pending auto-hide deadline has passed; true when that happened.
  bool expire(std::int64_t now_ms);

  const std::string& kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool visible() const { return visible_; }
  std::optional<std::int64_t> hide_at_ms() const { return hide_at_ms_; }

 private:
  void apply(const StatusEntry& entry, std::int64_t now_ms);

  std::mutex mutex_;
  std::deque<StatusEntry> queue_;

  std::string kind_ = "idle";
  std::string text_;
  bool visible_ = false;
  std::optional<std::int64_t> hide_at_ms_;
};

// Half the height of a bar at `level` (0..1): 2 px tall when silent, 20 px when full.
double bar_half_height(double level);

// The 13 bar levels, advanced once per animation frame.
class Wave {
 public:
  // `level` is read only while recording; `now_s` drives the travelling sine while transcribing.
  void frame(const std::string& kind, double level, double now_s);
  const std::array<double, BARS>& levels() const { return levels_; }

 private:
  std::array<double, BARS> levels_{};
};

}  // namespace dorlix
