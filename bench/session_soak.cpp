// Two hours of a meeting in pieces, both sources, fed faster than real time through double
// captures into a session whose recogniser is a loopback server. Prints the resident memory every
// simulated ten minutes and the peak: it must stay flat, since a meeting may run all afternoon.
// Usage: session_soak [SPEEDUP=120] [MINUTES=120]
#include "core/config.h"
#include "meeting/capture.h"
#include "meeting/session.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDateTime>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace dorlix;

namespace {

// Callers pass "VmRSS:" for the memory resident now and "VmHWM:" for the peak. A failed lookup
// gives -1, which the tables below print as -0.0 MB.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// A capture with no device and no thread: the main loop pushes blocks straight into the sink it
// exposes. The sink is held by reference and must outlive the capture.
class SoakCapture : public MeetingCapture {
 public:
  SoakCapture(AudioSink& sink, int rate) : sink_(sink), rate_(rate) {}
  // Announces the rate before the first block is fed, since the blocks themselves carry none.
  void start() override { sink_.set_sample_rate(rate_); }
  void stop() override {}
  int sample_rate() const override { return rate_; }
  std::string device_name() const override { return "loopback"; }
  std::filesystem::path spool_path() const override { return {}; }
  AudioSink& sink() { return sink_; }

 private:
  AudioSink& sink_;
  int rate_;
};

// Speech-like: bursts of 2-6 s of voice with pauses of 0.8-2 s between them.
class Talker {
 public:
  // A block is a tenth of a second: 1600 samples at 16000 Hz, 4800 at 48000 Hz.
  Talker(int rate, std::uint32_t seed) : rate_(rate), state_(seed), block_(static_cast<std::size_t>(rate / 10)) {}

  // Returns a reference to the talker's own buffer, which the next call overwrites, so the block
  // must be consumed first. As loud_ starts false and left_ at 0, the first call flips to voice.
  const std::vector<std::int16_t>& next_block() {
    if (left_ <= 0) {
      loud_ = !loud_;
      // Lengths are counted in blocks: 20 to 60 for voice (2 to 6 s), 8 to 20 for a pause (0.8 to
      // 2 s).
      left_ = loud_ ? 20 + static_cast<int>(random() % 41) : 8 + static_cast<int>(random() % 13);
    }
    --left_;
    for (std::size_t k = 0; k < block_.size(); ++k) {
      // The phase carries over from block to block, so the tone has no jump at block edges; it
      // stands still during pauses.
      const double voice = loud_ ? 3000.0 * std::sin(phase_ += 2 * M_PI * 180.0 / rate_) : 0.0;
      // Noise of -100 to 99 is added in pauses too. The sum stays within 3100 either way, so the
      // cast cannot overflow.
      block_[k] = static_cast<std::int16_t>(voice + static_cast<double>(random() % 200) - 100.0);
    }
    return block_;
  }

 private:
  // Unsigned arithmetic wraps by definition, and a fixed seed gives the same audio on every run.
  // The low 8 bits are dropped because they repeat with short periods in such a generator.
  std::uint32_t random() { return state_ = state_ * 1103515245u + 12345u, state_ >> 8; }
  int rate_;
  std::uint32_t state_;
  std::vector<std::int16_t> block_;
  bool loud_ = false;
  int left_ = 0;
  double phase_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const double speedup = argc > 1 ? std::atof(argv[1]) : 120.0;
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 120;

  httplib::Server server;
  // The server handles requests on its own worker threads while the main thread prints these
  // counts, hence the atomics.
  std::atomic<long> requests{0};
  std::atomic<long> audio_bytes{0};
  server.Post("/openai/v1/audio/transcriptions", [&](const httplib::Request& req, httplib::Response& res) {
    const long n = ++requests;
    const auto& wav = req.get_file_value("file").content;
    audio_bytes += static_cast<long>(wav.size());
    std::uint32_t rate = 0;
    // The sample rate sits at byte 24 of a WAV header; memcpy avoids an unaligned read. It tells
    // the sources apart: 16000 is the microphone. A body too short for the field leaves 0 and gets
    // the system's answer.
    if (wav.size() >= 28) std::memcpy(&rate, wav.data() + 24, 4);
    // The microphone now and then repeats what the system said, so the echo filter works too.
    const std::string text = rate == 16000
                                 ? (n % 3 ? "я думаю що це добре номер " + std::to_string(n)
                                          : "ми плануємо запуск у березні наступного року")
                                 : "ми плануємо запуск у березні наступного року. питання " + std::to_string(n);
    // Joining the JSON by hand works because none of the texts contains a quote or a backslash.
    res.set_content("{\"text\": \"" + text + "\"}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // Listening blocks, so it needs its own thread. The wait below keeps the session from starting
  // before the server runs.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dorlix-soak-" + std::to_string(::getpid()));
  Config cfg;
  cfg.set("groq_base_url", "http://127.0.0.1:" + std::to_string(port));
  cfg.set("language", "uk");

  const double base = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  std::atomic<double> sim_s{0};
  std::atomic<long> lines{0};
  // Borrowed pointers, filled when the factory below is called. The captures belong to whoever
  // receives them from the factory, so these are usable only while that owner keeps them.
  SoakCapture* mic = nullptr;
  SoakCapture* system = nullptr;
  CaptureFactory factory;
  factory.make_mic = [&](AudioSink& sink, int rate, MicNotices, std::filesystem::path) {
    auto capture = std::make_unique<SoakCapture>(sink, rate);
    mic = capture.get();
    return capture;
  };
  // This factory gets no rate, so 48000 is fixed here and has to match the system talker below.
  factory.make_system = [&](AudioSink& sink, CaptureNotice, CaptureNotice, std::filesystem::path) {
    auto capture = std::make_unique<SoakCapture>(sink, 48000);
    system = capture.get();
    return std::unique_ptr<MeetingCapture>(std::move(capture));
  };
  MeetingSession::Options options;
  // The session's time moves with the audio fed, not with the wall clock, so a run sped up 120
  // times still looks like two hours.
  options.clock = [&] { return base + sim_s.load(); };
  options.console = [](const std::string&) {};
  MeetingSession session(
      cfg, "gsk_soak", [&](const std::string&, const std::string&, const std::string&) { ++lines; },
      [](const std::string&) {}, {}, dir, factory, options);
  session.start();

  Talker mic_talk(16000, 7);
  Talker system_talk(48000, 11);
  const auto wall_start = std::chrono::steady_clock::now();
  std::printf("simulated_min  rss_mb  lines  requests\n");
  // 600 blocks of 0.1 s make a minute, so 120 minutes are 72000 blocks.
  const long blocks = static_cast<long>(minutes) * 600;
  for (long b = 1; b <= blocks; ++b) {
    mic->sink().feed(mic_talk.next_block());
    system->sink().feed(system_talk.next_block());
    sim_s = b / 10.0;
    // Paces once per simulated second against the fixed start, so a late wake-up does not add to
    // the next. At a speed-up of 120, block 1200 (120 s) is due after 1 s; if feeding has fallen
    // behind, the sleep returns at once.
    if (b % 10 == 0) {
      const auto due = wall_start + std::chrono::duration<double>(sim_s.load() / speedup);
      std::this_thread::sleep_until(due);
    }
    // 6000 blocks are ten simulated minutes.
    if (b % 6000 == 0) {
      std::printf("%13.0f  %6.1f  %5ld  %8ld\n", sim_s.load() / 60.0, status_kb("VmRSS:") / 1024.0, lines.load(),
                  requests.load());
      std::fflush(stdout);
    }
  }
  // The server must still be running here, as the session may have requests open. The wall time
  // below includes this stop.
  session.stop();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::printf("done: %d min of both sources in %.1f s wall, %ld requests (%.0f MB of WAV), %ld lines\n", minutes, wall,
              requests.load(), static_cast<double>(audio_bytes.load()) / 1e6, lines.load());
  std::printf("rss_end_mb %.1f  rss_peak_mb %.1f\n", status_kb("VmRSS:") / 1024.0, status_kb("VmHWM:") / 1024.0);
  // Stopping makes the listening call return so that the thread can be joined; destroying it
  // unjoined would end the process.
  server.stop();
  serving.join();
  // With an error code, a folder that cannot be removed raises no exception and the run still ends
  // with 0.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
