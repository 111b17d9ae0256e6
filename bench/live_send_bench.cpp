// The cost of handing one audio block to the live connection, as the audio callback does: while
// the connection streams to a loopback service, and while it is dropped and reconnects. The
// callback must never wait on the network; the max per call is the figure that matters.
#include "core/config.h"
#include "meeting/deepgram_live.h"
#include "support/fake_deepgram.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace dorlix;
using Clock = std::chrono::steady_clock;

std::unique_ptr<DeepgramLive> client(const std::string& base, std::atomic<bool>& lost) {
  Config cfg(Json{{"deepgram_base_url", base}});
  LiveCallbacks cb;
  cb.on_fatal = [&lost](const std::string&, const std::string&) { lost = true; };
  return std::make_unique<DeepgramLive>(cfg, "dg_key", "uk", std::move(cb), DeepgramTimeouts{},
                                        [](const std::string&) {});
}

// One 0.1 s block every millisecond: ten times faster than a device, still a paced producer.
void run_sends(benchmark::State& state, bool reconnecting) {
  test::FakeDeepgram service;
  std::atomic<bool> lost{false};
  auto live = client(service.base_url(), lost);
  live->open("Я", 16000);
  service.wait_count(1);
  const std::vector<std::int16_t> block(1600, 1000);
  double max_s = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    if (reconnecting && n % 100 == 0) {
      // Drops come faster than handshakes finish; a role lost for good is opened again.
      service.drop_all();
      if (lost.exchange(false)) live->open("Я", 16000);
    }
    const auto t0 = Clock::now();
    live->send("Я", block);
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(dt);
    max_s = std::max(max_s, dt);
    ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  live->close();
  state.counters["max_us"] = max_s * 1e6;
  state.counters["connections"] = static_cast<double>(service.count());
}

void BM_SendWhileStreaming(benchmark::State& state) { run_sends(state, false); }
void BM_SendWhileReconnecting(benchmark::State& state) { run_sends(state, true); }

BENCHMARK(BM_SendWhileStreaming)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendWhileReconnecting)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The connection threads run event loops, which need an application object.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
