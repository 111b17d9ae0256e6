// The echo filter compares every microphone sentence with 20 s of system lines while the meeting
// runs, and the pass after a meeting compares transcript lines character by character. The
// inputs match bench/difflib_timing.py, so the figures compare with Python's difflib.
#include "meeting/similarity.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Speech-like words from a small vocabulary; the second text is the first with every tenth word
// replaced, as a re-transcription differs from the live one.
std::vector<std::u32string> speech_words(int count, bool edited) {
  static const char32_t* const vocabulary[] = {
      U"ми",  U"плануємо", U"запуск", U"у",   U"березні",    U"наступного", U"року", U"я",       U"згоден", U"так",
      U"але", U"треба",    U"ще",     U"раз", U"перевірити", U"цифри",      U"для",  U"клієнта", U"добре",  U"дякую"};
  std::vector<std::u32string> words;
  std::uint32_t state = 1;
  for (int k = 0; k < count; ++k) {
    state = state * 1103515245u + 12345u;
    words.emplace_back(edited && k % 10 == 9 ? U"оке" : vocabulary[(state >> 16) % 20]);
  }
  return words;
}

std::u32string speech_line(std::size_t characters, bool edited) {
  std::u32string line;
  for (const auto& word : speech_words(static_cast<int>(characters), edited)) {
    if (line.size() >= characters) break;
    line += (line.empty() ? U"" : U" ") + word;
  }
  line.resize(characters);
  return line;
}

void BM_RatioOfLines(benchmark::State& state) {
  const auto characters = static_cast<std::size_t>(state.range(0));
  const std::u32string a = speech_line(characters, false);
  const std::u32string b = speech_line(characters, true);
  for (auto _ : state) benchmark::DoNotOptimize(dorlix::similarity_ratio(a, b));
  state.counters["ratio"] = dorlix::similarity_ratio(a, b);
}
BENCHMARK(BM_RatioOfLines)->Arg(200)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_RatioOfWordLists(benchmark::State& state) {
  const auto a = speech_words(60, false);
  const auto b = speech_words(60, true);
  for (auto _ : state) benchmark::DoNotOptimize(dorlix::similarity_ratio(a, b));
  state.counters["ratio"] = dorlix::similarity_ratio(a, b);
}
BENCHMARK(BM_RatioOfWordLists)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
