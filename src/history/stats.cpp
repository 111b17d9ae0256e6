/*
 * Turns the history into figures: totals, time saved, a level with progress to the next one, and
 * the current run of active days. One pass over the records fills the totals and the words per
 * day, and the rest is derived from those. The caller passes today's date, so the calculation
 * itself reads no clock.
 */
#include "history/stats.h"

#include "history/dictation_store.h"

#include <QChar>
#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace dorlix {

// Must stay in ascending order and start at 0: the level search takes the last threshold reached,
// and progress divides by the gap between neighbours.
const std::vector<StatLevel> STAT_LEVELS = {
    {0, "Крапля"},         {500, "Струмок"},        {2000, "Річка"},
    {5000, "Озеро"},       {12000, "Затока"},       {25000, "Море"},
    {50000, "Чорне море"}, {100000, "Балтика"},     {200000, "Середземне море"},
    {400000, "Атлантика"}, {700000, "Тихий океан"}, {1200000, "Світовий океан"},
};

namespace {

// Newest records the statistics look at; far above what retention keeps.
constexpr int STATS_RECORD_LIMIT = 1000000;

std::string text_of(const Json& record) {
  auto it = record.find("text");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double duration_of(const Json& record) {
  auto it = record.find("duration");
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The first ten characters of an id, its date; counted in characters, so an id that starts with
// another script still gives valid UTF-8.
std::string day_of(const std::string& id) {
  std::size_t end = 0;
  for (int chars = 0; end < id.size() && chars < 10; ++chars) {
    ++end;
    while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
  }
  return id.substr(0, end);
}

}  // namespace

// Counts the steps from space to non-space, so runs of spaces add nothing and punctuation standing
// alone counts as a word: "так - ні" gives 3.
long long _count_words(const std::string& text) {
  long long words = 0;
  bool in_word = false;
  for (char32_t c : QString::fromStdString(text).toUcs4()) {
    if (QChar::isSpace(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

Stats compute_stats(const std::vector<Json>& records, QDate today) {
  Stats s;
  for (const Json& record : records) {
    if (!record.is_object()) continue;
    const Json status = record.value("status", Json());
    if (!status.is_string() || status.get<std::string>() != "ok") continue;
    const std::string text = text_of(record);
    if (text.empty()) continue;
    const long long words = _count_words(text);
    ++s.dictations;
    s.words += words;
    // Counts code points, not UTF-8 bytes: "Річка" adds 5, not 10.
    s.chars += QString::fromStdString(text).toUcs4().size();
    s.audio_seconds += duration_of(record);
    const Json id = record.value("id", Json());
    const std::string day = id.is_string() ? day_of(id.get<std::string>()) : std::string();
    // A record without a usable id still counts in the totals but belongs to no day.
    if (!day.empty()) s.day_words[day] += words;
  }
  if (s.dictations == 0) return Stats{};

  // Typing time less speaking time: text that takes 90 s to type and took 30 s to say saves 60 s.
  // Slow speech gives 0, not a negative saving.
  s.saved_seconds = std::max(0.0, static_cast<double>(s.chars) / TYPING_CPM * 60.0 - s.audio_seconds);
  s.cpm = s.audio_seconds > 0 ? static_cast<long long>(s.chars / (s.audio_seconds / 60.0)) : 0;

  std::size_t index = 0;
  for (std::size_t i = 0; i < STAT_LEVELS.size(); ++i) {
    if (STAT_LEVELS[i].from_words <= s.words) index = i;
  }
  s.level_index = static_cast<int>(index);
  s.level = STAT_LEVELS[index].name;
  if (index + 1 < STAT_LEVELS.size()) {
    const long long lo = STAT_LEVELS[index].from_words;
    const long long hi = STAT_LEVELS[index + 1].from_words;
    s.next_level = STAT_LEVELS[index + 1].name;
    s.to_next = hi - s.words;
    // With 3500 words lo is 2000 and hi is 5000, so to_next is 1500 and progress 0.5.
    s.progress = static_cast<double>(s.words - lo) / static_cast<double>(hi - lo);
  } else {
    s.next_level.reset();
    s.to_next = 0;
    s.progress = 1.0;
  }

  s.days_active = static_cast<long long>(s.day_words.size());
  if (!s.day_words.empty()) {
    // Dates as yyyy-MM-dd sort as text in calendar order, so the ends of the map are the first and
    // last day.
    s.first_date = s.day_words.begin()->first;
    s.last_date = s.day_words.rbegin()->first;
    BestDay best;
    bool have = false;
    // Ascending dates with >= keep the most recent of equal counts.
    for (const auto& [day, words] : s.day_words) {
      if (!have || words >= best.words) {
        best = {day, words};
        have = true;
      }
    }
    s.best_day = best;
  }

  const auto words_on = [&s](QDate date) -> long long {
    auto it = s.day_words.find(date.toString("yyyy-MM-dd").toStdString());
    return it == s.day_words.end() ? 0 : it->second;
  };
  const auto active = [&s](QDate date) { return s.day_words.count(date.toString("yyyy-MM-dd").toStdString()) > 0; };
  s.today_words = words_on(today);
  // A today without dictations so far does not break the streak: with entries on 1, 2 and 3 March
  // it is 3 on the 4th, and 0 on the 5th.
  QDate day = active(today) ? today : today.addDays(-1);
  while (active(day)) {
    ++s.streak;
    day = day.addDays(-1);
  }
  return s;
}

Stats compute_stats(DictationStore& store, QDate today) {
  return compute_stats(store.list_recent(STATS_RECORD_LIMIT), today);
}

std::string format_duration(double seconds) {
  // Converting a double past the range of long long is undefined; such a span is shown as the
  // longest one that fits.
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63
  // NaN is tested by name because both comparisons are false for it and it would reach the cast.
  const long long total = std::isnan(seconds) || seconds <= 0 ? 0
                          : seconds >= LIMIT                  ? std::numeric_limits<long long>::max()
                                                              : static_cast<long long>(std::floor(seconds));
  // At most the two largest units are shown: 90061 s gives 1д 1г, 3725 s gives 1г 2хв.
  const long long d = total / 86400, h = total % 86400 / 3600, m = total % 3600 / 60, sec = total % 60;
  if (d > 0) return std::to_string(d) + "д " + std::to_string(h) + "г";
  if (h > 0) return std::to_string(h) + "г " + std::to_string(m) + "хв";
  if (m > 0) return std::to_string(m) + "хв";
  return std::to_string(sec) + "с";
}

}  // namespace dorlix
