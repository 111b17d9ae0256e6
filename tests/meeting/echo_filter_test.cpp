/*
 * Checks the echo filter from the bottom up: cutting text into words and sentences, judging one
 * sentence against candidate lines, and removing the sentences judged to be echoes. Both sides of
 * a comparison go through echo_words in the hand-written cases, so letter case and punctuation
 * play no part in the verdict.
 */
#include "meeting/echo_filter.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dorlix {
namespace {

using ::testing::ElementsAre;

// The underscore and non-Latin digits belong to words, while the dash and the ellipsis separate
// them.
TEST(EchoWords, RunsOfWordCharactersOfTheLowerCasedText) {
  EXPECT_THAT(echo_words("Привіт, СВІТЕ! snake_case x2 ٣٤ — ок…"),
              ElementsAre("привіт", "світе", "snake_case", "x2", "٣٤", "ок"));
  EXPECT_TRUE(echo_words(" ... — !").empty());
}

// "3.14" stays whole because a digit, not white space, follows its point.
TEST(SplitSentences, CutsOnlyWhereWhiteSpaceFollowsTheMark) {
  EXPECT_THAT(split_sentences("  Перше. Друге!  Третє?\nЧетверте… п'яте 3.14 кінець.  "),
              ElementsAre("Перше.", "Друге!", "Третє?", "Четверте…", "п'яте 3.14 кінець."));
  EXPECT_TRUE(split_sentences("   ").empty());
}

// The run rule depends on length: three shared words in a row make an echo among four words but
// not among 14, while five are enough among 16. The stretch case lacks "у", so its longest shared
// run is two words and it must match by closeness to part of the long line.
TEST(IsEcho, WholeWindowAndRunRules) {
  const std::vector<Words> long_system = {
      echo_words("сьогодні ми довго говорили про бюджет а потім ми плануємо запуск у березні наступного року "
                 "і ще про найм людей у команду продажу")};
  struct Case {
    const char* name;
    const char* sentence;
    std::vector<Words> candidates;
    bool echo;
  };
  const Case cases[] = {
      {"close to the whole line",
       "Ми плануємо запуск у березні.",
       {echo_words("ми плануємо запуск у березні наступного року")},
       true},
      {"two words never", "Запуск березні", {echo_words("запуск березні")}, false},
      {"a stretch of a long line", "плануємо запуск березні наступного", long_system, true},
      {"five words in a long sentence",
       "я думаю що ми плануємо запуск у березні але це треба ще раз обговорити з усіма", long_system, true},
      {"three words in a long sentence", "я думаю що про бюджет а треба ще раз обговорити з усіма колегами завтра",
       long_system, false},
      {"three words in a short sentence", "так про бюджет а", long_system, true},
      {"other words",
       "Я згоден з цим планом повністю",
       {echo_words("ми плануємо запуск у березні наступного року")},
       false},
      {"no candidates", "ми плануємо запуск у березні", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_echo(echo_words(c.sentence), c.candidates), c.echo) << c.name;
  }
}

// Long speech from a small vocabulary, so that every word is frequent in it.
Words generated_speech(std::uint32_t seed, int count) {
  static const char* const vocabulary[] = {
      "ми",  "плануємо", "запуск", "у",   "березні",    "наступного", "року", "я",       "згоден", "так",
      "але", "треба",    "ще",     "раз", "перевірити", "цифри",      "для",  "клієнта", "добре",  "дякую"};
  Words out;
  std::uint32_t state = seed;
  for (int k = 0; k < count; ++k) {
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same words on every platform. The
    // index uses the upper bits because the low bits of such a generator repeat after short
    // periods.
    state = state * 1103515245u + 12345u;
    out.emplace_back(vocabulary[(state >> 16) % 20]);
  }
  return out;
}

TEST(IsEcho, LongUtteranceThatLostEveryFourthWord) {
  // No run of four words is left, so only the closeness of the whole can tell; from 200 words on
  // every word of the utterance is frequent in it.
  for (const int words : {150, 300}) {
    for (const std::uint32_t seed : {9u, 11u}) {
      const Words system = generated_speech(seed, words);
      Words heard;
      for (std::size_t k = 0; k < system.size(); ++k) {
        // Leaves 113 of 150 words and 225 of 300, which puts the two utterances on either side of
        // 200.
        if (k % 4 != 3) heard.push_back(system[k]);
      }
      EXPECT_TRUE(is_echo(heard, {system})) << words << " words, seed " << seed;
      // The same vocabulary in another order is not an echo.
      EXPECT_FALSE(is_echo(generated_speech(seed + 100, static_cast<int>(heard.size())), {system}))
          << words << " words, seed " << seed;
    }
  }
}

TEST(RemoveEcho, KeepsTheOtherSentencesJoinedBySpaces) {
  const std::vector<Words> system = {echo_words("ми плануємо запуск у березні наступного року")};
  std::vector<std::string> dropped;
  EXPECT_EQ(remove_echo("Добре.  Ми плануємо запуск у березні.\nЯ згоден.", system,
                        [&](const std::string& s) { dropped.push_back(s); }),
            "Добре. Я згоден.");
  EXPECT_THAT(dropped, ElementsAre("Ми плануємо запуск у березні."));
  // Without candidates the text comes back untouched, outer spaces included, whereas the text
  // above that lost a sentence is rebuilt with single spaces.
  EXPECT_EQ(remove_echo("  Як є.  ", {}), "  Як є.  ");
}

}  // namespace
}  // namespace dorlix
