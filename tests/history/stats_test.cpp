/*
 * Checks the dictation statistics and the duration text against worked numbers. Records are built
 * as JSON in memory and passed to compute_stats with a fixed day, and the fields of the resulting
 * Stats are compared; one test goes through a real DictationStore instead. The day of a record is
 * read from its id, so the helper below puts the date there.
 */
#include "history/stats.h"

#include "history/dictation_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <limits>

using dorlix::compute_stats;
using dorlix::format_duration;
using dorlix::Json;
using dorlix::Stats;

namespace {

const QDate TODAY(2025, 3, 10);

// The defaults make a record that counts, so a test names only what it varies.
Json record(const std::string& date, const std::string& text, double duration = 1.0, const std::string& status = "ok") {
  return Json{{"id", date + "_12-00-00_000"}, {"duration", duration}, {"status", status}, {"text", text}};
}

// Joins n words with single spaces: 3 gives "w w w", 0 gives an empty text.
std::string words(long long n) {
  std::string text;
  for (long long i = 0; i < n; ++i) text += i ? " w" : "w";
  return text;
}

}  // namespace

TEST(CountWords, SplitsAtRunsOfUnicodeWhitespace) {
  EXPECT_EQ(dorlix::_count_words(""), 0);
  EXPECT_EQ(dorlix::_count_words("   "), 0);
  EXPECT_EQ(dorlix::_count_words("привіт  світ"), 2);
  // No-break space, ideographic space, tab and newline all separate.
  EXPECT_EQ(dorlix::_count_words(" a\u00a0b\u3000c\td\ne "), 5);
  EXPECT_EQ(dorlix::_count_words("😀 ok"), 2);
}

TEST(ComputeStats, NothingCountedGivesTheEmptyRecord) {
  // Each record is left out for its own reason: failed, empty text, pending, no object at all, and
  // a text that is a number.
  const std::vector<Json> records = {record("2025-03-10", "text", 1, "failed"), record("2025-03-10", "", 1),
                                     record("2025-03-10", "wait", 1, "pending"), Json("garbage"),
                                     Json{{"status", "ok"}, {"text", 42}}};
  const Stats s = compute_stats(records, TODAY);
  EXPECT_EQ(s.dictations, 0);
  EXPECT_EQ(s.level, "Крапля");
  EXPECT_EQ(s.level_index, 0);
  EXPECT_EQ(s.next_level, "Струмок");
  EXPECT_EQ(s.to_next, 500);
  EXPECT_EQ(s.progress, 0.0);
  EXPECT_FALSE(s.best_day);
  EXPECT_FALSE(s.first_date);
  EXPECT_TRUE(s.day_words.empty());
}

TEST(ComputeStats, LevelMarks) {
  struct Case {
    long long words;
    int index;
    const char* level;
    std::optional<std::string> next;
    long long to_next;
    double progress;
  };
  // Progress is the share of the current level's span. The level that starts at 500 ends at 500 +
  // 1500 = 2000 words, so 1250 gives (1250 - 500) / 1500 = 0.5 with 750 to go. The last level has
  // no next one and reports 1.
  const Case cases[] = {
      {499, 0, "Крапля", "Струмок", 1, 499.0 / 500},
      {500, 1, "Струмок", "Річка", 1500, 0.0},
      {1250, 1, "Струмок", "Річка", 750, 0.5},
      {1300000, 11, "Світовий океан", std::nullopt, 0, 1.0},
  };
  for (const auto& c : cases) {
    const Stats s = compute_stats({record("2025-03-10", words(c.words))}, TODAY);
    EXPECT_EQ(s.words, c.words);
    EXPECT_EQ(s.level_index, c.index) << c.words;
    EXPECT_EQ(s.level, c.level) << c.words;
    EXPECT_EQ(s.next_level, c.next) << c.words;
    EXPECT_EQ(s.to_next, c.to_next) << c.words;
    EXPECT_DOUBLE_EQ(s.progress, c.progress) << c.words;
  }
}

TEST(ComputeStats, SavedTimeAndSpeedCountCodePoints) {
  // 480 saved seconds fit a typing pace of 200 characters a minute: 600 s of typing less 120 s of
  // speech.
  const Stats fast = compute_stats({record("2025-03-10", std::string(2000, 'a'), 120)}, TODAY);
  EXPECT_EQ(fast.chars, 2000);
  EXPECT_DOUBLE_EQ(fast.saved_seconds, 480);
  EXPECT_EQ(fast.cpm, 1000);
  // At that pace 100 characters take 30 s, less than the 60 s spoken, so the saving stops at 0
  // instead of reaching -30.
  const Stats slow = compute_stats({record("2025-03-10", std::string(100, 'a'), 60)}, TODAY);
  EXPECT_DOUBLE_EQ(slow.saved_seconds, 0);
  EXPECT_EQ(slow.cpm, 100);
  // An emoji and a Cyrillic letter are one character each; no duration means 0 s and cpm 0.
  Json no_duration = record("2025-03-10", "😀ї");
  no_duration.erase("duration");
  const Stats emoji = compute_stats({no_duration}, TODAY);
  EXPECT_EQ(emoji.chars, 2);
  EXPECT_EQ(emoji.cpm, 0);
  EXPECT_EQ(emoji.audio_seconds, 0);
}

TEST(ComputeStats, StreakCountsFromTodayOrYesterday) {
  struct Case {
    std::vector<std::string> days;
    long long streak;
  };
  // An empty today does not end the streak while yesterday has a record; two days back is too
  // late. The first gap ends the count, so the pair around the month's end adds nothing in the
  // last case.
  const Case cases[] = {
      {{"2025-03-10", "2025-03-09", "2025-03-08"}, 3},
      {{"2025-03-09", "2025-03-08"}, 2},
      {{"2025-03-08"}, 0},
      {{"2025-03-10", "2025-03-08"}, 1},
      // Across a month boundary.
      {{"2025-03-10", "2025-03-09", "2025-03-01", "2025-02-28"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<Json> records;
    for (const auto& day : c.days) records.push_back(record(day, "a b"));
    EXPECT_EQ(compute_stats(records, TODAY).streak, c.streak) << c.days.front();
  }
  // Here the run itself crosses from 28 February to 1 March.
  const Stats across = compute_stats({record("2025-03-01", "a"), record("2025-02-28", "a")}, QDate(2025, 3, 1));
  EXPECT_EQ(across.streak, 2);
}

TEST(ComputeStats, DaysBestDayAndToday) {
  // 03-05 has two records, 2 + 1 = 3 words, so four dictations make three active days.
  const std::vector<Json> records = {record("2025-03-10", "one two"), record("2025-03-08", "a b c"),
                                     record("2025-03-05", "x y"), record("2025-03-05", "z")};
  const Stats s = compute_stats(records, TODAY);
  EXPECT_EQ(s.dictations, 4);
  EXPECT_EQ(s.days_active, 3);
  EXPECT_EQ(s.first_date, "2025-03-05");
  EXPECT_EQ(s.last_date, "2025-03-10");
  EXPECT_EQ(s.today_words, 2);
  // 03-05 and 03-08 both have 3 words: the later one wins.
  ASSERT_TRUE(s.best_day);
  EXPECT_EQ(s.best_day->date, "2025-03-08");
  EXPECT_EQ(s.best_day->words, 3);
  EXPECT_EQ(s.day_words.at("2025-03-05"), 3);
}

TEST(ComputeStats, DayIsTheFirstTenCharactersOfTheId) {
  // Characters are code points: the waving hand and its skin tone take two of the ten. The day
  // need not be a date, and a shorter id is used whole.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-05_12-00-00_000", "2025-03-05"},
      {"Понеділок_2025-03-05", "Понеділок_"},
      {"👋🏽 2025-03-05", "👋🏽 2025-03"},
      {"коротко", "коротко"},
  };
  for (const auto& [id, day] : cases) {
    const Stats s = compute_stats({Json{{"id", id}, {"status", "ok"}, {"text", "слово"}}}, TODAY);
    ASSERT_EQ(s.day_words.size(), 1u) << id;
    EXPECT_EQ(s.day_words.begin()->first, day) << id;
  }
}

TEST(ComputeStats, ReadsTheStore) {
  dorlix::test::TempDir dir;
  dorlix::DictationStore store(dir.path());
  const auto id = store.add_pending("RIFF", 3.0);
  ASSERT_TRUE(id);
  store.update(*id, Json{{"status", "ok"}, {"text", "раз два три"}});
  // Today comes from the id the store made, so a run over midnight still agrees.
  const Stats s = compute_stats(store, QDate::fromString(QString::fromStdString(id->substr(0, 10)), "yyyy-MM-dd"));
  EXPECT_EQ(s.words, 3);
  EXPECT_EQ(s.today_words, 3);
  EXPECT_EQ(s.streak, 1);
}

TEST(FormatDuration, Cases) {
  // At most two units are shown and the rest is cut off: 3661 = 3600 + 60 + 1 loses its second,
  // and 59.9 is not rounded up to a minute.
  const std::pair<double, const char*> cases[] = {
      {3661, "1г 1хв"},
      {90061, "1д 1г"},
      {125, "2хв"},
      {59.9, "59с"},
      {-5, "0с"},
      {0, "0с"},
      {86400, "1д 0г"},
      // Past what a count of seconds holds: the longest span that fits, never a negative one.
      {9223372036854774784.0, "106751991167300д 15г"},
      {1e19, "106751991167300д 15г"},
      {std::numeric_limits<double>::infinity(), "106751991167300д 15г"},
      {-std::numeric_limits<double>::infinity(), "0с"},
      {std::numeric_limits<double>::quiet_NaN(), "0с"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}
