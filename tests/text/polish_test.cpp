/*
 * Exercises the text clean-up steps one by one on literal input, then runs them together through
 * polish_text with a Config. Each step's output is compared with an exact string; the filler tests
 * mostly pass it through normalize_text first, because cutting a word leaves its blanks behind.
 * The PolishTest cases start from default settings and then switch steps off, store values of the
 * wrong type or use regex metacharacters as words. Their expected strings rest on the default word
 * lists and rules, so changing a default can change them.
 */
#include "text/fillers.h"
#include "text/polish.h"

#include "core/config.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <ostream>

namespace dorlix {
namespace {

// language is handed on as written: a plain code, one with a region, "multi" or an empty string.
struct FillerCase {
  const char* language;
  const char* input;
  const char* expected;  // after normalize_text, which squeezes the blanks fillers leave
};
// gtest finds this through the namespace of FillerCase, so both must stay in the same one. Without
// it a failing case would be printed as raw bytes.
std::ostream& operator<<(std::ostream& out, const FillerCase& c) { return out << c.language << "|" << c.input; }

class FillerTest : public ::testing::TestWithParam<FillerCase> {};

TEST_P(FillerTest, RemovesFillersOfTheLanguage) {
  const auto& c = GetParam();
  EXPECT_EQ(normalize_text(remove_fillers(c.input, c.language)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillerTest,
    ::testing::Values(FillerCase{"uk", "Ну тіпа, я думаю ммм що так", "я думаю що так"},
                      FillerCase{"", "ну тіпа я думаю ммм що так", "ну тіпа я думаю що так"},
                      FillerCase{"uk", "ага, зрозумів", "зрозумів"}, FillerCase{"ru", "ага. понял", "понял"},
                      FillerCase{"en", "ага okay", "ага okay"}, FillerCase{"", "ага так", "ага так"},
                      FillerCase{"uk-UA", "АГА так", "так"},          // region and case do not matter
                      FillerCase{"multi", "ага так еее", "ага так"},  // no gated words for other keys
                      FillerCase{"en", "Um, you know, it works, I mean", "it works,"},
                      FillerCase{"en", "kind of sort of", ""},
                      // Fillers are whole words: letters around them keep them in place.
                      FillerCase{"uk", "Прага агаа hmmm ммм", "Прага агаа hmmm"},
                      // The line break after a filler goes with it, joining the lines.
                      FillerCase{"uk", "перший рядок ммм\nдалі", "перший рядок далі"},
                      FillerCase{"uk", "перший рядок\nдалі", "перший рядок\nдалі"},
                      // At most one "," or "." after the filler is taken.
                      FillerCase{"", "так еее,, ні", "так , ні"}));

// Were "як" cut first, "би" would be left standing and the phrase could no longer match.
TEST(Fillers, PhrasesGoBeforeWordsLongestFirst) {
  // "як би" must not be cut by a custom filler "як" before the phrase is seen.
  EXPECT_EQ(normalize_text(remove_fillers("я як би знаю", "uk", {"як"})), "я знаю");
}

TEST(Fillers, ExtraWordsAreLiteralTrimmedAndBlankOnesSkipped) {
  // " a.b " is trimmed and its dot is a plain dot, so "axb" stays.
  EXPECT_EQ(normalize_text(remove_fillers("a.b axb (ну) [x] кінець", "", {" a.b ", "(ну)", "[x]", "", "   "})),
            "axb кінець");
  EXPECT_EQ(remove_fillers("", "uk", {"x"}), "");
}

struct StutterCase {
  const char* input;
  const char* expected;
};
std::ostream& operator<<(std::ostream& out, const StutterCase& c) { return out << c.input; }

class StutterTest : public ::testing::TestWithParam<StutterCase> {};

// No normalize_text here: blanks and line breaks count in the comparison.
TEST_P(StutterTest, CollapsesRunsOfThree) { EXPECT_EQ(collapse_stutters(GetParam().input), GetParam().expected); }

// Three equal words in a row are the least that collapse, and the last one is kept with its case
// and punctuation: "Я я я" gives "я", "так, так, так." gives "так.". Numbers, dashes and
// hyphenated words are left as they are.
INSTANTIATE_TEST_SUITE_P(Cases, StutterTest,
                         ::testing::Values(StutterCase{"я я я я думаю", "я думаю"}, StutterCase{"ні ні", "ні ні"},
                                           StutterCase{"так, так, так.", "так."}, StutterCase{"Я я я думаю", "я думаю"},
                                           StutterCase{"1 1 1", "1 1 1"},
                                           StutterCase{"во-во во-во во-во", "во-во во-во во-во"},
                                           StutterCase{"п'ять п'ять п'ять", "п'ять"},
                                           StutterCase{"я  я я", "я  я я"},  // a double blank breaks the run
                                           StutterCase{"а а а\nб б б б", "а\nб"}, StutterCase{"— — —", "— — —"}));

// Repeats a whole string, not a char, because Cyrillic letters and emoji take several bytes in
// UTF-8.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CharRuns, RecognitionFailuresShrinkToThree) {
  EXPECT_EQ(collapse_char_runs("Ну" + repeat("а", 30)), "Нуааа");
  // Nine in a row stay and ten, as in the next check, shrink to three. Characters are counted, not
  // bytes: these nine letters are 18 bytes.
  EXPECT_EQ(collapse_char_runs(repeat("я", 9)), repeat("я", 9));
  EXPECT_EQ(collapse_char_runs(repeat("!", 10) + "x"), "!!!x");
  EXPECT_EQ(collapse_char_runs(repeat("😀", 12)), "😀😀😀");
  EXPECT_EQ(collapse_char_runs(repeat("aA", 6)), repeat("aA", 6));  // case counts
  // Blanks are exempt in this step; normalize_text squeezes them by its own rule.
  EXPECT_EQ(collapse_char_runs("a" + repeat(" ", 12) + "b"), "a" + repeat(" ", 12) + "b");
  // Normalisation runs it too.
  EXPECT_EQ(normalize_text(repeat("а", 30)), "ааа");
}

TEST(Normalize, SqueezesBlanksKeepsParagraphs) {
  // Four line breaks become two, which leaves one empty line between the paragraphs.
  EXPECT_EQ(normalize_text("рядок  один\n\n\n\nрядок два  "), "рядок один\n\nрядок два");
  // Two tabs turn into one space, yet the single tab between "c" and "d" survives.
  EXPECT_EQ(normalize_text("  a\t\tb\n c\td  \n"), "a b\nc\td");
  EXPECT_EQ(normalize_text(""), "");
  EXPECT_EQ(normalize_text(" \n\t "), "");
}

TEST(Replacements, WholeWordsAnyCaseLiteralReplacement) {
  EXPECT_EQ(apply_replacements("Грок і грокінг", {{"грок", "Groq"}}), "Groq і грокінг");
  // Metacharacters in either side mean nothing; "\1" and "$1" are copied as written.
  EXPECT_EQ(apply_replacements("use C++ or c+ now", {{"c++", "\\1 $1"}}), "use \\1 $1 or c+ now");
  // Later rules see earlier output; an empty text to find is skipped.
  EXPECT_EQ(apply_replacements("a b", {{"", "x"}, {"a", "b"}, {"b", "c"}}), "c c");
}

// gtest builds a new fixture for each test, so settings changed in one never reach another.
class PolishTest : public ::testing::Test {
 protected:
  Config cfg;  // the defaults
};

TEST_F(PolishTest, DefaultPipeline) {
  EXPECT_EQ(polish_text("Ну тіпа, я я я думаю ммм що так", cfg, "uk"), "я думаю що так");
  // Custom words, then the replacement rules that catch what they miss.
  EXPECT_EQ(polish_text("напиши в лінкедін. Грок  ок", cfg, "uk"), "напиши в LinkedIn. Groq ок");
  EXPECT_EQ(polish_text("абзац\n\n\n\nдругий", cfg, ""), "абзац\n\nдругий");
}

TEST_F(PolishTest, OnlyFillersOrBlankComeBackTrimmed) {
  // Cutting the fillers would leave nothing, so the trimmed input comes back instead of an empty
  // string.
  EXPECT_EQ(polish_text("  еее ммм \n", cfg, "uk"), "еее ммм");
  EXPECT_EQ(polish_text("", cfg, "uk"), "");
  EXPECT_EQ(polish_text(" \t\n ", cfg, "uk"), "");
}

TEST_F(PolishTest, SwitchesTurnStepsOff) {
  // With the defaults this text would change in four places; each setting here protects one of
  // them. The word list and the rules have no switch in this test and are emptied instead.
  cfg.set("remove_fillers", false);
  cfg.set("collapse_stutters", false);
  cfg.set("custom_words", Json::array());
  cfg.set("replacements", Json::object());
  EXPECT_EQ(polish_text("ммм я я я лінкедін грок", cfg, "uk"), "ммм я я я лінкедін грок");
}

TEST_F(PolishTest, InvalidUtf8ComesBackUntouched) {
  // The capture must exist before polish_text runs, or the message would be missed.
  test::LogCapture log(LOG_MAIN);
  // The bytes ff and fe cannot occur in UTF-8. "ммм" is there to show that no step was applied.
  const std::string raw = "ммм \xff\xfe текст";
  EXPECT_EQ(polish_text(raw, cfg, "uk"), raw);
  EXPECT_TRUE(log.contains("polish_text failed — повертаю сирий текст"));
}

TEST_F(PolishTest, SettingsOfTheWrongTypeAreIgnored) {
  cfg.set("custom_fillers", "ммм");
  // Bad entries are skipped one by one: 42 and null go, "BANT" still corrects "бант". The rules
  // below behave alike, so "грок" stays and "ок" becomes "OK".
  cfg.set("custom_words", Json::array({42, "BANT", nullptr}));
  cfg.set("word_correction_threshold", "strict");
  cfg.set("replacements", Json{{"", "x"}, {"грок", 5}, {"ок", "OK"}});
  // A string is no switch value, and "еее" is still removed, as with the default.
  cfg.set("remove_fillers", "yes");
  EXPECT_EQ(polish_text("еее бант грок ок", cfg, "uk"), "BANT грок OK");
  // Now the container itself has the wrong type, so nothing in it is used and "бант" stays.
  cfg.set("replacements", Json::array({"a", "b"}));
  cfg.set("custom_words", Json{{"a", 1}});
  EXPECT_EQ(polish_text("еее бант", cfg, "uk"), "бант");
}

TEST_F(PolishTest, RegexMetacharactersInUserWords) {
  cfg.set("custom_fillers", Json::array({"*", "(", "a|b", "\\"}));
  cfg.set("custom_words", Json::array({"(", "[", "C++"}));
  cfg.set("replacements", Json{{"(", ")"}, {"x?", "y"}});
  // The fillers take out "a|b", "(" and "\", then "x?" becomes "y". No ")" appears, since "(" is
  // gone before the replacements run.
  EXPECT_EQ(polish_text("a|b ( x? \\ кінець", cfg, "uk"), "y кінець");
}

}  // namespace
}  // namespace dorlix
