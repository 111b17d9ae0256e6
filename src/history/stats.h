#pragma once

#include "core/json.h"

#include <QDate>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorlix {

class DictationStore;

// Assumed typing speed, characters per minute.
inline constexpr int TYPING_CPM = 200;

struct StatLevel {
  long long from_words;
  const char* name;
};
extern const std::vector<StatLevel> STAT_LEVELS;

struct BestDay {
  std::string date;  // YYYY-MM-DD
  long long words = 0;
};

// Every figure is derived from the stored records; nothing is counted separately.
struct Stats {
  long long dictations = 0;
  long long words = 0;
  long long chars = 0;  // code points
  double audio_seconds = 0.0;
  double saved_seconds = 0.0;
  long long cpm = 0;
  std::string level = "Крапля";
  int level_index = 0;
  std::optional<std::string> next_level = std::string("Струмок");
  long long to_next = 500;
  double progress = 0.0;
  long long streak = 0;
  long long today_words = 0;
  std::optional<BestDay> best_day;
  long long days_active = 0;
  std::optional<std::string> first_date;
  std::optional<std::string> last_date;
  // Words per day (YYYY-MM-DD), for the chart.
  std::map<std::string, long long> day_words;
};

// Runs of Unicode whitespace separate words.
long long _count_words(const std::string& text);

// `today` is the local date; tests pass their own.
Stats compute_stats(const std::vector<Json>& records, QDate today = QDate::currentDate());
Stats compute_stats(DictationStore& store, QDate today = QDate::currentDate());

// "1д 1г", "1г 1хв", "2хв" or "59с".
std::string format_duration(double seconds);

}  // namespace dorlix
