#include "meeting/similarity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace dorlix {
namespace {

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += piece;
  return out;
}

// Expected values are difflib.SequenceMatcher(None, a, b).ratio().
TEST(SimilarityRatio, CharactersMatchTheReferenceMatcher) {
  struct Case {
    std::u32string a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {U"", U"", 1.0},
      {U"abc", U"", 0.0},
      {U"", U"abc", 0.0},
      {U"abc", U"abc", 1.0},
      {U"abcd", U"bcde", 0.75},
      {U"abxcd", U"abcd", 0.8888888888888888},
      // Three equally long blocks: the earliest in a wins even though another choice matches more.
      {U"abcXdefYabc", U"defabc", 0.35294117647058826},
      {U"private Thread currentThread;", U"private volatile Thread currentThread;", 0.8656716417910447},
      {U"qabxcd", U"abycdf", 0.6666666666666666},
      {U"кіт сидить на вікні", U"кит сидів на вікні", 0.8108108108108109},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.expected) << c.a.size() << " vs " << c.b.size();
  }
}

// A long line's frequent letters used to be left out of the search, so an echo that lost a few
// letters on the way scored as unrelated text.
const std::u32string LONG_LINE =
    U"Добрий день усім, почнімо з короткого огляду: минулого тижня ми закрили реліз, клієнт підтвердив бюджет "
    U"на наступний квартал, а команда підтримки просить ще два тижні на міграцію старих акаунтів. Пропоную "
    U"обговорити ризики, терміни і хто відповідає за комунікацію. Дякую, до зустрічі у четвер о десятій ранку.";

// Two of every ten characters gone: a fifth of the line.
std::u32string with_gaps(const std::u32string& line) {
  std::u32string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (i % 10 >= 2) out += line[i];
  }
  return out;
}

// Expected values are difflib.SequenceMatcher(None, a, b, autojunk=False).ratio(): however often an
// element occurs in a long sequence, it starts blocks like any other.
TEST(SimilarityRatio, FrequentElementsOfLongSequencesCountLikeAnyOther) {
  struct Case {
    std::u32string a, b;
    double expected;
  };
  const auto u = [](const std::string& ascii) { return std::u32string(ascii.begin(), ascii.end()); };
  const std::vector<Case> cases = {
      {with_gaps(LONG_LINE), LONG_LINE, 0.8884892086330936},
      {LONG_LINE, with_gaps(LONG_LINE), 0.8884892086330936},
      {u("x" + repeat("ab", 100) + "yz"), u(repeat("ab", 100) + "y"), 0.995049504950495},
      {u("kq" + repeat("a", 5) + "mnop"), u("mnop" + repeat("a", 250) + "kq"), 0.03745318352059925},
      {u("mnop" + repeat("a", 250) + "kq"), u("kq" + repeat("a", 5) + "mnop"), 0.03745318352059925},
      {u("bbbuvwbbb"), u(repeat("b", 300) + "uvw"), 0.038461538461538464},
      {u("aaa"), u(repeat("a", 199)), 0.0297029702970297},
      {u("aaa"), u(repeat("a", 200)), 0.029556650246305417},
      {u("aaa"), u("aaaa" + repeat("x", 196)), 0.029556650246305417},
      {u("aaaa"), u(repeat("a", 250)), 0.031496062992125984},
      {u(repeat("a", 250)), u("aaaa"), 0.031496062992125984},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.expected) << c.a.size() << " vs " << c.b.size();
  }
}

// The definition searched cell by cell: each block the longest run common to its ranges, the
// earliest in a, then in b; the ranges on either side of it searched the same way.
int exhaustive_matches(const std::string& a, const std::string& b, int alo, int ahi, int blo, int bhi) {
  int best_i = alo, best_j = blo, best = 0;
  for (int i = alo; i < ahi; ++i) {
    for (int j = blo; j < bhi; ++j) {
      int k = 0;
      while (i + k < ahi && j + k < bhi && a[i + k] == b[j + k]) ++k;
      if (k > best) best_i = i, best_j = j, best = k;
    }
  }
  if (best == 0) return 0;
  return best + exhaustive_matches(a, b, alo, best_i, blo, best_j) +
         exhaustive_matches(a, b, best_i + best, ahi, best_j + best, bhi);
}

// Ties between equally long runs, runs at the ends of ranges and repeats of one letter are where a
// search that skips rows could pick another block than the definition does.
TEST(SimilarityRatio, AgreesWithTheExhaustiveSearch) {
  std::uint32_t state = 42;
  const auto next = [&](std::uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  };
  const std::string alphabets[] = {"ab", "abc", "abcdefgh", "aaaab"};
  for (int round = 0; round < 400; ++round) {
    const std::string& alphabet = alphabets[round % 4];
    std::string a;
    for (std::uint32_t k = next(90); k > 0; --k) a += alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
    std::string b;
    if (round % 2 == 0) {
      // A damaged copy: long shared runs, some of equal length.
      for (const char c : a) {
        if (next(5) == 0) continue;
        b += next(10) == 0 ? alphabet[next(static_cast<std::uint32_t>(alphabet.size()))] : c;
      }
    } else {
      for (std::uint32_t k = next(90); k > 0; --k) b += alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
    }
    const std::size_t total = a.size() + b.size();
    const double expected =
        total == 0 ? 1.0
                   : 2.0 * exhaustive_matches(a, b, 0, static_cast<int>(a.size()), 0, static_cast<int>(b.size())) /
                         static_cast<double>(total);
    ASSERT_DOUBLE_EQ(similarity_ratio(a, b), expected) << a << " vs " << b;
  }
}

TEST(SimilarityRatio, WordLists) {
  struct Case {
    std::string a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {"ми плануємо запуск у березні", "ми плануємо запуск у березні наступного року", 0.8333333333333334},
      {"я думаю що ми можемо це зробити завтра", "завтра ми можемо зробити це я думаю", 0.26666666666666666},
      {"я згоден", "зовсім інше", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(similarity_ratio(split_words(c.a), split_words(c.b)), c.expected) << c.a;
  }
}

// Long pseudo-random speech from a small vocabulary, where many elements are popular.
template <typename Out>
std::vector<Out> generated_words(std::uint32_t seed, int count) {
  static const char32_t* const vocabulary[] = {
      U"ми",  U"плануємо", U"запуск", U"у",   U"березні",    U"наступного", U"року", U"я",       U"згоден", U"так",
      U"але", U"треба",    U"ще",     U"раз", U"перевірити", U"цифри",      U"для",  U"клієнта", U"добре",  U"дякую"};
  std::vector<Out> out;
  std::uint32_t state = seed;
  for (int k = 0; k < count; ++k) {
    state = state * 1103515245u + 12345u;
    out.emplace_back(vocabulary[(state >> 16) % 20]);
  }
  return out;
}

std::u32string joined(const std::vector<std::u32string>& words) {
  std::u32string text;
  for (const auto& word : words) text += (text.empty() ? U"" : U" ") + word;
  return text;
}

TEST(SimilarityRatio, LongGeneratedSpeech) {
  struct Case {
    std::uint32_t seed_a, seed_b;
    int words;
    double word_ratio, char_ratio;
  };
  // Every word of the long lists is frequent; difflib without its popular-element rule agrees.
  const std::vector<Case> cases = {
      {1, 2, 300, 0.12786885245901639, 0.2880840475532209},
      {7, 7, 250, 0.9803921568627451, 0.9868421052631579},
      {3, 4, 60, 0.07692307692307693, 0.16304347826086957},
  };
  for (const auto& c : cases) {
    const auto a = generated_words<std::u32string>(c.seed_a, c.words);
    const auto b = generated_words<std::u32string>(c.seed_b, c.words + 10);
    EXPECT_DOUBLE_EQ(similarity_ratio(a, b), c.word_ratio) << c.seed_a << "/" << c.seed_b;
    EXPECT_DOUBLE_EQ(similarity_ratio(joined(a), joined(b)), c.char_ratio) << c.seed_a << "/" << c.seed_b;
  }
}

}  // namespace
}  // namespace dorlix
