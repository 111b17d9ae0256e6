#include "meeting/echo_filter.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace dorlix {
namespace {

using ::testing::ElementsAre;

TEST(EchoWords, RunsOfWordCharactersOfTheLowerCasedText) {
  EXPECT_THAT(echo_words("Привіт, СВІТЕ! snake_case x2 ٣٤ — ок…"),
              ElementsAre("привіт", "світе", "snake_case", "x2", "٣٤", "ок"));
  EXPECT_TRUE(echo_words(" ... — !").empty());
}

TEST(SplitSentences, CutsOnlyWhereWhiteSpaceFollowsTheMark) {
  EXPECT_THAT(split_sentences("  Перше. Друге!  Третє?\nЧетверте… п'яте 3.14 кінець.  "),
              ElementsAre("Перше.", "Друге!", "Третє?", "Четверте…", "п'яте 3.14 кінець."));
  EXPECT_TRUE(split_sentences("   ").empty());
}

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
      {"close to the whole line", "Ми плануємо запуск у березні.", {echo_words("ми плануємо запуск у березні наступного року")}, true},
      {"two words never", "Запуск березні", {echo_words("запуск березні")}, false},
      {"a stretch of a long line", "плануємо запуск березні наступного", long_system, true},
      {"five words in a long sentence", "я думаю що ми плануємо запуск у березні але це треба ще раз обговорити з усіма",
       long_system, true},
      {"three words in a long sentence", "я думаю що про бюджет а треба ще раз обговорити з усіма колегами завтра",
       long_system, false},
      {"three words in a short sentence", "так про бюджет а", long_system, true},
      {"other words", "Я згоден з цим планом повністю", {echo_words("ми плануємо запуск у березні наступного року")}, false},
      {"no candidates", "ми плануємо запуск у березні", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_echo(echo_words(c.sentence), c.candidates), c.echo) << c.name;
  }
}

TEST(RemoveEcho, KeepsTheOtherSentencesJoinedBySpaces) {
  const std::vector<Words> system = {echo_words("ми плануємо запуск у березні наступного року")};
  std::vector<std::string> dropped;
  EXPECT_EQ(remove_echo("Добре.  Ми плануємо запуск у березні.\nЯ згоден.", system,
                        [&](const std::string& s) { dropped.push_back(s); }),
            "Добре. Я згоден.");
  EXPECT_THAT(dropped, ElementsAre("Ми плануємо запуск у березні."));
  EXPECT_EQ(remove_echo("  Як є.  ", {}), "  Як є.  ");
}

}  // namespace
}  // namespace dorlix
