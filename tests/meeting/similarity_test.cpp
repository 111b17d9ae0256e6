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

TEST(SimilarityRatio, PopularElementsOfLongSequencesOnlyExtendBlocks) {
  struct Case {
    std::string a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      // "a" and "b" are popular in b; the lone "y" starts the block, which grows over them.
      {"x" + repeat("ab", 100) + "yz", repeat("ab", 100) + "y", 0.995049504950495},
      // "mnop" is found, the popular run of "a" around it is not.
      {"kq" + repeat("a", 5) + "mnop", "mnop" + repeat("a", 250) + "kq", 0.0299625468164794},
      {"mnop" + repeat("a", 250) + "kq", "kq" + repeat("a", 5) + "mnop", 0.03745318352059925},
      {"bbbuvwbbb", repeat("b", 300) + "uvw", 0.038461538461538464},
      // Below 200 elements nothing is popular; at exactly |b|/100 + 1 occurrences neither.
      {"aaa", repeat("a", 199), 0.0297029702970297},
      {"aaa", "aaa" + repeat("x", 197), 0.029556650246305417},
      // Unlike difflib, which grows an empty block from the start of the ranges, a range without
      // any non-popular match has no block at all.
      {"aaa", repeat("a", 200), 0.0},
      {"aaa", "aaaa" + repeat("x", 196), 0.0},
      {"aaaa", repeat("a", 250), 0.0},
      {repeat("a", 250), "aaaa", 0.031496062992125984},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.expected) << c.a << " vs " << c.b;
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
      U"ми",   U"плануємо", U"запуск", U"у",     U"березні",   U"наступного", U"року",
      U"я",    U"згоден",   U"так",    U"але",   U"треба",     U"ще",         U"раз",
      U"перевірити", U"цифри", U"для",  U"клієнта", U"добре",  U"дякую"};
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
  // Every word of the long lists is popular. Two results depart from difflib for the reason
  // above: the 250-word lists of one seed (difflib: 0.98) and the 1,800-character texts.
  const std::vector<Case> cases = {
      {1, 2, 300, 0.0, 0.08072988664639204},
      {7, 7, 250, 0.0, 0.9868421052631579},
      {3, 4, 60, 0.07692307692307693, 0.10597826086956522},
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
