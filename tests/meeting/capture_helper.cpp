// Runs a meeting's two captures into spools in the folder given as its argument until killed,
// so a test can see what a killed meeting leaves on disk.
#include "meeting/mic_capture.h"
#include "meeting/system_capture.h"

#include <chrono>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path folder = argv[1];
  NullSink mic_sink, system_sink;
  dorlix::MicCapture mic(mic_sink, 16000, folder / "meeting_kill.mic.pcm.part");
  dorlix::SystemCapture system(system_sink, {}, {}, folder / "meeting_kill.system.pcm.part",
                               dorlix::make_system_audio());
  mic.start();
  system.start();
  std::printf("recording\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
