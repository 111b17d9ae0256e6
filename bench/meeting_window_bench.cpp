// One pump of the meeting window: 20 partials of two roles and 2 final lines, into transcripts
// of growing length. The pump runs on the GUI thread every 100 ms, so it must stay well under
// a frame (16 ms) however long the meeting gets.
#include "meeting/summary_prompts.h"
#include "meeting_ui/meeting_window.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdlib>

namespace {

void BM_PumpIntoLongTranscript(benchmark::State& state) {
  dorlix::MeetingWindowSpec spec;
  spec.events = std::make_shared<dorlix::MeetingEvents>();
  dorlix::MeetingWindow window(nullptr, spec, dorlix::summary_recipes());
  auto& events = *window.events();
  for (int i = 0; i < state.range(0); ++i) {
    events.add_line(i % 2 ? "Я" : "Зустріч", "10:00:00", "Рядок розмови номер " + std::to_string(i) + ", як завжди.");
  }
  window._pump();
  int n = 0;
  for (auto _ : state) {
    for (int k = 0; k < 20; ++k) {
      events.add_partial(k % 2 ? "Я" : "Зустріч", "", "частина фрази " + std::to_string(n + k));
    }
    events.add_line("Я", "10:00:01", "готовий рядок " + std::to_string(n));
    events.add_line("Зустріч", "10:00:02", "ще один рядок " + std::to_string(n));
    window._pump();
    ++n;
  }
}
BENCHMARK(BM_PumpIntoLongTranscript)->Arg(500)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
