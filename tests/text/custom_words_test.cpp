/*
 * Tests how apply_custom_words swaps near-miss spoken words for entries of a custom list. Text and
 * entry are compared as normalised keys from _norm_key, scored by _levenshtein divided by the
 * longer key's length, and the chosen entry takes its case from _apply_case. Fixed tables pin the
 * results of these functions, and a randomised test rebuilds the decision from the three helpers
 * and compares it with the full search.
 */
#include "text/custom_words.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <random>

#include <QString>

namespace dorlix {
namespace {

const std::vector<std::string> WORDS = {"LinkedIn", "Telegram", "BANT", "stavba", "šatna"};

struct CorrectionCase {
  const char* input;
  const char* expected;
};
// GoogleTest prints parameters through this operator, so a failing case shows its input text.
std::ostream& operator<<(std::ostream& out, const CorrectionCase& c) { return out << c.input; }

class CustomWordsTest : public ::testing::TestWithParam<CorrectionCase> {};

TEST_P(CustomWordsTest, CorrectsNearMisses) {
  EXPECT_EQ(apply_custom_words(GetParam().input, WORDS), GetParam().expected);
}

// Words split by a blank may be joined into one candidate, but a comma between them prevents it. A
// near miss such as "stava" for "stavba" is one insertion over six letters, 1/6 or about 0.167,
// and is still replaced.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomWordsTest,
    ::testing::Values(CorrectionCase{"напиши в лінкедін.", "напиши в LinkedIn."},
                      CorrectionCase{"Телеграм і бант", "Telegram і BANT"}, CorrectionCase{"Лінкедін", "LinkedIn"},
                      CorrectionCase{"ЛІНКЕДІН", "LINKEDIN"}, CorrectionCase{"Бант,", "BANT,"},
                      CorrectionCase{"лінк едін", "LinkedIn"}, CorrectionCase{"лінк ед ін", "LinkedIn"},
                      CorrectionCase{"лінк, едін", "лінк, едін"}, CorrectionCase{"на бант", "на BANT"},
                      CorrectionCase{"(бант)", "BANT"}, CorrectionCase{"пиши в лінкедін?!", "пиши в LinkedIn!"},
                      CorrectionCase{"ця става висока", "ця stavba висока"}, CorrectionCase{"шатна", "šatna"},
                      // Runs of blanks and line breaks survive.
                      CorrectionCase{"а  лінкедін\n\nбант", "а  LinkedIn\n\nBANT"}, CorrectionCase{"", ""}));

TEST(CustomWords, GrokIsLeftToTheReplacementRules) {
  EXPECT_EQ(apply_custom_words("Грок", {"Groq"}), "Грок");
  // Two half-cost letters, h/g and k/q, add up to 1.0 over four letters. A match needs a score
  // strictly below the threshold, so a default above 0.25 would break the expectation above.
  EXPECT_DOUBLE_EQ(_levenshtein("hrok", "groq") / 4, 0.25);
}

TEST(CustomWords, LowestScoreWinsThenShorterCandidateThenEarlierWord) {
  // "лінк" alone is near "Lynk" (0.125), but the two-word candidate matches exactly.
  EXPECT_EQ(apply_custom_words("лінк едін тут", {"Lynk", "LinkedIn"}), "LinkedIn тут");
  // On equal scores the shorter candidate wins.
  EXPECT_EQ(apply_custom_words("лінк едін тут", {"Link", "LinkedIn"}), "Link едін тут");
  // Equal scores: the earlier custom word.
  EXPECT_EQ(apply_custom_words("бант", {"Bant", "BANT"}), "Bant");
}

TEST(CustomWords, UselessListsAndOddThresholds) {
  EXPECT_EQ(apply_custom_words("бант", {}), "бант");
  // These entries have nothing left once punctuation is dropped, and an empty key must not match
  // the lone bracket in the text.
  EXPECT_EQ(apply_custom_words("бант (", {"", "(", "..."}), "бант (");
  // No score compares as below NaN, so even an exact match is left alone.
  EXPECT_EQ(apply_custom_words("бант", {"BANT"}, std::numeric_limits<double>::quiet_NaN()), "бант");
  // The words share no letters, so the score is 4/4 = 1.0; the length gap of one is within the
  // allowed two, and the huge threshold lets it through.
  EXPECT_EQ(apply_custom_words("xyz", {"BANT"}, 1e300), "BANT");
  // The best possible score, 0, is still not below a negative threshold.
  EXPECT_EQ(apply_custom_words("бант", {"BANT"}, -1e300), "бант");
  // With the last argument at 1 the two words are not joined, and "link" alone is four letters
  // shorter than "linkedin", too far to match.
  EXPECT_EQ(apply_custom_words("лінк едін", {"LinkedIn"}, 0.22, 1), "лінк едін");
}

TEST(CustomWords, LongCandidatesAreSkipped) {
  const std::string long_word(51, 'a');
  EXPECT_EQ(apply_custom_words(long_word, {long_word}), long_word);
  // Fifty letters are still within the limit: one differing letter scores 1/50 = 0.02, so the word
  // is replaced.
  const std::string fifty(50, 'a');
  EXPECT_EQ(apply_custom_words(fifty, {"X" + fifty.substr(1)}), "X" + fifty.substr(1));
}

// The search prunes pairs by length, letter counts and a band around the diagonal; none of that
// may change a decision. Single words against one custom word, checked against the plain rule.
TEST(CustomWords, PruningNeverChangesADecision) {
  // The first 13 are the Latin letters that have a half-cost partner, such as g/h or s/z. The
  // edits below append only from these, so keep them in front when changing the list.
  const std::vector<std::string> letters = {"g", "h", "c", "k", "q", "s", "z", "i", "y", "u", "v", "a", "o",
                                            "e", "l", "n", "t", "б", "г", "к", "о", "а", "ш", "š", "1"};
  // The fixed seed makes a failing pair come up again on the next run.
  std::mt19937 random(20240501);
  auto word = [&](std::size_t max_length) {
    std::string out;
    const std::size_t length = 1 + random() % max_length;
    for (std::size_t i = 0; i < length; ++i) out += letters[random() % letters.size()];
    return out;
  };
  // Counts code points, not bytes: "š" takes two bytes in UTF-8 but is one letter in the score.
  auto length_of = [](const std::string& utf8) { return QString::fromStdString(utf8).toStdU32String().size(); };
  const double thresholds[] = {0.1, 0.22, 0.35, 0.6};
  int replaced = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string spoken = word(12);
    std::string custom = spoken;
    // Mostly small edits of the spoken word, so that many pairs come close to the threshold.
    for (int edits = random() % 4; edits > 0; --edits) {
      const std::size_t at = random() % (custom.size() + 1);
      custom = random() % 2 ? custom.substr(0, at) + letters[random() % 13] : word(12);
    }
    const double threshold = thresholds[random() % std::size(thresholds)];
    const std::string a = _norm_key(spoken);
    const std::string b = _norm_key(custom);
    const double longest = static_cast<double>(std::max(length_of(a), length_of(b)));
    const double diff = std::abs(static_cast<double>(length_of(a)) - static_cast<double>(length_of(b)));
    // The plain rule: keys may differ in length by a quarter of the longer one or by 2, whichever
    // is more, and the score must be strictly below the threshold. With 12 letters the gap may be
    // 3; with 5 it may be 2.
    const bool match = diff <= std::max(0.25 * longest, 2.0) && _levenshtein(a, b) / longest < threshold;
    replaced += match;
    EXPECT_EQ(apply_custom_words(spoken, {custom}, threshold), match ? _apply_case(spoken, custom) : spoken)
        << spoken << " / " << custom << " @ " << threshold;
  }
  EXPECT_GT(replaced, 200);  // the check must see both outcomes
}

// Keys are lower case, with Cyrillic letters turned into Latin ones. Blanks, hyphens, apostrophes
// and soft signs vanish, while digits, underscores and the Latin "š" stay.
TEST(NormKey, TransliteratesAndDropsPunctuation) {
  const std::pair<const char*, const char*> cases[] = {
      {"Next.js", "nextjs"}, {"лінкедін", "linkedin"},
      {"šatna", "šatna"},    {"Об'єкт", "obekt"},
      {"під'їзд", "pidizd"}, {"Щука", "suka"},
      {"ЪЁЬ", "e"},          {"snake_case", "snake_case"},
      {"№5 «x»", "5x"},      {"Ґанок", "ganok"},
      {"юля", "ula"},        {"Цвях-Чай", "cvahcai"},
      {"ЭЫ", "ey"},          {"", ""},
  };
  for (const auto& [input, key] : cases) EXPECT_EQ(_norm_key(input), key) << input;
}

// Near letters cost 0.5 and other edits 1.0, so "kq" to "ck" is two halves. A swap of neighbours
// has no cheaper step: "ab" to "ba" costs 2. "s" and "š" count as different letters at full cost.
TEST(Levenshtein, NearLettersCostHalf) {
  const std::tuple<const char*, const char*, double> cases[] = {
      {"telehram", "telegram", 0.5},
      {"stava", "stavba", 1.0},
      {"satna", "šatna", 1.0},
      {"hrok", "groq", 1.0},
      {"", "abc", 3.0},
      {"abc", "", 3.0},
      {"abc", "abc", 0.0},
      {"kq", "ck", 1.0},
      {"sz", "zs", 1.0},
      {"ab", "ba", 2.0},
      {"uy", "vi", 1.0},
      {"ao", "oa", 1.0},
  };
  for (const auto& [a, b, d] : cases) EXPECT_DOUBLE_EQ(_levenshtein(a, b), d) << a << " / " << b;
  EXPECT_DOUBLE_EQ(_levenshtein("telehram", "telegram") / 8, 0.0625);
}

// An all-capital sample raises the whole word, and a capital first letter raises only the word's
// first letter. A single capital counts as the second case, so "Б" gives "Bant". "(Бант)" starts
// with a bracket and changes nothing, as do samples without letters.
TEST(ApplyCase, CarriesTheSpokenCase) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"ЛІНКЕДІН", "LinkedIn", "LINKEDIN"},
      {"Лінкедін", "linkedIn", "LinkedIn"},
      {"лінкедін", "LinkedIn", "LinkedIn"},
      {"Бант,", "bant", "Bant"},
      {"Б", "bant", "Bant"},
      {"(БАНТ)", "bant", "BANT"},
      {"(Бант)", "bant", "bant"},
      {"12", "bant", "bant"},
      {"Шатна", "šatna", "Šatna"},
      {"ШАТНА", "šatna", "ŠATNA"},
      {"", "bant", "bant"},
  };
  for (const auto& [sample, word, expected] : cases) EXPECT_EQ(_apply_case(sample, word), expected) << sample;
}

}  // namespace
}  // namespace dorlix
