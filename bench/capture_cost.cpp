// What a meeting's two captures cost: runs both, spooling into a folder, for a number of seconds
// and prints the process's CPU time and the bytes the spools received.
// Usage: capture_cost SECONDS FOLDER   (needs a sound server with a default source and sink)
#include "meeting/mic_capture.h"
#include "meeting/system_capture.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>

namespace {

struct NullSink : dorlix::AudioSink {
  void feed(std::span<const std::int16_t>) override {}
  int sample_rate() const override { return rate; }
  void set_sample_rate(int r) override { rate = r; }
  void flush() override {}
  int rate = 48000;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: capture_cost SECONDS FOLDER\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const std::filesystem::path folder = argv[2];
  NullSink mic_sink, system_sink;
  dorlix::MicCapture mic(mic_sink, 16000, folder / "cost.mic.pcm.part");
  dorlix::SystemCapture system(system_sink, {}, {}, folder / "cost.system.pcm.part", dorlix::make_system_audio());
  mic.start();
  system.start();
  // Set-up (connections, threads) is not what a running meeting costs.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = cpu_seconds();
  const auto mic0 = std::filesystem::file_size(mic.spool_path());
  const auto sys0 = std::filesystem::file_size(system.spool_path());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const auto mic1 = std::filesystem::file_size(mic.spool_path());
  const auto sys1 = std::filesystem::file_size(system.spool_path());
  mic.stop();
  system.stop();
  std::printf("wall %.1f s, cpu %.3f s (%.2f%% of one core); mic spool %.0f B/s at 16000 Hz, system spool %.0f B/s "
              "at %d Hz\n",
              wall, cpu, 100 * cpu / wall, (mic1 - mic0) / wall, (sys1 - sys0) / wall, system.sample_rate());
  return 0;
}
