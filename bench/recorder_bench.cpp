// How quickly a recording starts and ends on an already open, always-on stream.
#include "audio/recorder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using dorlix::Recorder;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The test rig's virtual microphone through PortAudio, open and delivering.
bool open_real(benchmark::State& state, Recorder& rec) {
  if (!std::getenv("PULSE_SERVER")) {
    state.SkipWithError("no microphone: start the test rig and source its env");
    return false;
  }
  rec.ensure_open();
  for (int i = 0; i < 100 && rec.preroll_bytes() == 0; ++i) std::this_thread::sleep_for(50ms);
  return true;
}

void BM_StartOnOpenStream(benchmark::State& state) {
  Recorder rec(16000);
  if (!open_real(state, rec)) return;
  for (auto _ : state) {
    std::this_thread::sleep_for(30ms);  // the pre-roll refills between recordings
    const auto t0 = Clock::now();
    rec.start();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(rec.stop());
  }
}
BENCHMARK(BM_StartOnOpenStream)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_StopOnOpenStream(benchmark::State& state) {
  Recorder rec(16000);
  if (!open_real(state, rec)) return;
  for (auto _ : state) {
    rec.start();
    std::this_thread::sleep_for(100ms);  // a short recording; stop hands its buffer over whole
    const auto t0 = Clock::now();
    std::string pcm = rec.stop();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(pcm);
  }
}
BENCHMARK(BM_StopOnOpenStream)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

// The same with an injected source and a full pre-roll (30 blocks of 10 ms): the most start
// ever copies, without the device's timing.
class SilentInput : public dorlix::InputStream {
 public:
  void close() override {}
};

void BM_StartStopFullPreroll(benchmark::State& state) {
  Recorder rec(16000, true, 30, 300, [](int, dorlix::BlockCallback) { return std::make_unique<SilentInput>(); });
  rec.ensure_open();
  const std::string block(320, '\x10');
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 30; ++i) rec.on_block(block.data(), block.size());
    state.ResumeTiming();
    rec.start();
    rec.on_block(block.data(), block.size());
    benchmark::DoNotOptimize(rec.stop());
  }
}
BENCHMARK(BM_StartStopFullPreroll)->Unit(benchmark::kMicrosecond);

void BM_BlockCallback(benchmark::State& state) {
  Recorder rec(16000, true, 30, 300, [](int, dorlix::BlockCallback) { return std::make_unique<SilentInput>(); });
  rec.ensure_open();
  const std::string block(320, '\x10');
  for (auto _ : state) rec.on_block(block.data(), block.size());
}
BENCHMARK(BM_BlockCallback);

}  // namespace

BENCHMARK_MAIN();
