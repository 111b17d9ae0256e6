/*
 * Runs a MeetingSession with its surroundings replaced: audio comes from the test, speech requests
 * go to a loopback HTTP service, and time and pauses are set or recorded by the fixture. A test
 * sets error strings and config first, then calls make() and start(), and only then has captures
 * to feed. Fed blocks pass through the session's sink, arrive at the service as WAV files whose
 * rate tells the source, and end as callbacks that fill lists under one mutex. Tests poll copies
 * of those lists with wait_until, since workers fill them in the background.
 */
#pragma once

#include "core/config.h"
#include "meeting/capture.h"
#include "meeting/session.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "transcript/transcript_files.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dorlix::test {

inline constexpr const char* STT_PATH = "/openai/v1/audio/transcriptions";
inline constexpr int LOUD = 3000;

// A capture whose blocks come from the test: it feeds the sink it was given, as a device would.
class FakeCapture : public MeetingCapture {
 public:
  FakeCapture(AudioSink& sink, int rate, std::filesystem::path spool, std::string start_error = {}, int system_rate = 0)
      : sink_(sink),
        rate_(rate),
        spool_(std::move(spool)),
        start_error_(std::move(start_error)),
        system_rate_(system_rate) {}

  // A start error is thrown before anything changes, so started stays false. With a system rate,
  // the sink is told of it before the first block, because play() sizes its blocks by rate_ and
  // the two have to agree.
  void start() override {
    if (!start_error_.empty()) throw std::runtime_error(start_error_);
    if (system_rate_ > 0) {
      rate_ = system_rate_;
      sink_.set_sample_rate(system_rate_);
    }
    started = true;
  }
  void stop() override { stopped = true; }
  int sample_rate() const override { return rate_; }
  std::string device_name() const override { return "Динаміки"; }
  std::filesystem::path spool_path() const override { return spool_; }
  double lost_seconds() const override { return lost.load(); }

  // `seconds` of audio at `level` in 0.1 s blocks.
  void play(double seconds, int level) {
    const int block = rate_ / 10;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(block));
    for (int k = 0; k < block; ++k) samples[k] = static_cast<std::int16_t>(k % 2 ? level : -level);
    // Adding 0.5 rounds to the nearest block, so a product just under a whole number does not lose
    // one: 1.2 s gives 12.5, cut to 12 blocks. Nothing sleeps here.
    for (int n = static_cast<int>(seconds * 10 + 0.5); n > 0; --n) sink_.feed(samples);
  }
  // An utterance the chunker cuts at its closing pause.
  void say(double loud_seconds = 1.2) {
    // The pause is as long as the default silence_seconds, 0.6, and is sent along with the speech:
    // 1.2 s of loud audio becomes a piece of 1.8 s.
    play(loud_seconds, LOUD);
    play(0.6, 0);
  }

  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::atomic<double> lost{0};  // what the spool is said to have missed
  AudioSink& sink_;

 private:
  int rate_;
  std::filesystem::path spool_;
  std::string start_error_;
  int system_rate_;
};

// The sample rate written in a WAV header, and its number of samples.
inline int wav_rate(const std::string& wav) {
  // Stays 0 when the data is too short to hold the field, which takes bytes 24 to 27.
  std::uint32_t rate = 0;
  if (wav.size() >= 28) std::memcpy(&rate, wav.data() + 24, 4);
  return static_cast<int>(rate);
}
// Counts 16-bit mono samples behind a 44-byte header: 1.8 s at 16000 Hz is 57600 bytes of audio,
// so 28800 samples. A bare header gives 0.
inline std::size_t wav_samples(const std::string& wav) { return wav.size() > 44 ? (wav.size() - 44) / 2 : 0; }

// Names of this process's threads as the kernel holds them.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read. Its name then stays empty and is still
    // added, so callers should look for a name and not count entries.
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Checks done() before the time, so a condition already met returns at once. Predicates that call
// the fixture's getters lock its mutex, so the caller must not hold it.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Line {
  std::string role, ts, text;
};

// A session against a loopback recogniser, with double captures, a settable clock and every
// callback, console line and pause recorded.
class SessionTest : public ::testing::Test {
 protected:
  // 2025-03-14 09:05:00 local time.
  static double start_time() {
    // Built in local time, so the 09-05 expected in file names holds in whatever zone the tests
    // run.
    return static_cast<double>(QDateTime(QDate(2025, 3, 14), QTime(9, 5)).toSecsSinceEpoch());
  }
  static std::string hms(double time) {
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(time)).toString("HH:mm:ss").toStdString();
  }

  SessionTest() {
    cfg.set("groq_base_url", svc.url());
    cfg.set("language", "uk");
    cfg.set("vocabulary", "Дорлікс, Groq");
    // The recogniser names the source (by the rate) and the seconds it was sent.
    answer = [](int rate, std::size_t samples, httplib::Response& res) {
      // 28800 samples at 16000 Hz give "мікрофон 1.8". Any rate but 16000 counts as the system
      // source, so a system_rate of 16000 would make the two look alike.
      char text[96];
      std::snprintf(text, sizeof(text), R"({"text": "%s %.1f"})", rate == 16000 ? "мікрофон" : "система",
                    static_cast<double>(samples) / rate);
      res.set_content(text, "application/json");
    };
    svc.on("POST", STT_PATH, [this](const Received& got, httplib::Response& res) {
      const std::string& wav = got.files.at("file").content;
      std::function<void(int, std::size_t, httplib::Response&)> reply;
      {
        // Only the copy is made under the lock. A reply may sleep or wait for another request, and
        // running it locked would block the callbacks that record lines and console output.
        std::lock_guard lock(mutex);
        reply = answer;
      }
      reply(wav_rate(wav), wav_samples(wav), res);
    });
  }

  ~SessionTest() override { session.reset(); }

  MeetingSession& make(MeetingSession::Options options = {}) {
    if (!options.clock) options.clock = [this] { return clock.load(); };
    // A pause is noted and not slept, so tests can check waiting times without spending them.
    if (!options.pause)
      options.pause = [this](double s) {
        std::lock_guard lock(mutex);
        pauses.push_back(s);
      };
    if (!options.console)
      options.console = [this](const std::string& line) {
        std::lock_guard lock(mutex);
        console.push_back(line);
      };
    CaptureFactory factory;
    // mic_error is read when the factory is called and thrown by the capture's start(), so mic is
    // already set when the microphone fails.
    factory.make_mic = [this](AudioSink& sink, int rate, MicNotices notices, std::filesystem::path spool) {
      mic_notices = std::move(notices);
      auto capture = std::make_unique<FakeCapture>(sink, rate, spool, mic_error);
      mic = capture.get();
      return capture;
    };
    factory.make_system = [this](AudioSink& sink, CaptureNotice warn, CaptureNotice change,
                                 std::filesystem::path spool) -> std::unique_ptr<MeetingCapture> {
      // A system failure is thrown by the factory itself, before system or the notice callbacks
      // are set.
      if (!system_error.empty()) throw std::runtime_error(system_error);
      on_warning = std::move(warn);
      on_device_change = std::move(change);
      auto capture = std::make_unique<FakeCapture>(sink, 48000, spool, "", system_rate);
      system = capture.get();
      return capture;
    };
    // The new session is built before the assignment destroys the old one. References from an
    // earlier make() dangle from then on, and mic and system are stale until the factories run
    // again.
    session = std::make_unique<MeetingSession>(
        cfg, "gsk_test",
        [this](const std::string& role, const std::string& ts, const std::string& text) {
          std::lock_guard lock(mutex);
          lines.push_back({role, ts, text});
        },
        [this](const std::string& text) {
          std::lock_guard lock(mutex);
          statuses.push_back(text);
        },
        [this](const std::string& role, const std::string& ts, const std::string& text) {
          std::lock_guard lock(mutex);
          partials.push_back({role, ts, text});
        },
        dir.path() / "transcripts", factory, std::move(options));
    return *session;
  }

  std::vector<Line> seen_lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Line& line : seen_lines()) out.push_back(line.text);
    return out;
  }
  std::vector<std::string> console_lines() {
    std::lock_guard lock(mutex);
    return console;
  }
  std::vector<std::string> seen_statuses() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  std::vector<double> seen_pauses() {
    std::lock_guard lock(mutex);
    return pauses;
  }
  void set_answer(std::function<void(int, std::size_t, httplib::Response&)> reply) {
    std::lock_guard lock(mutex);
    answer = std::move(reply);
  }
  std::size_t requests() { return svc.received().size(); }
  bool wait_requests(std::size_t n) {
    return wait_until([&] { return requests() >= n; });
  }
  bool wait_lines(std::size_t n) {
    return wait_until([&] { return seen_lines().size() >= n; });
  }
  std::string transcript() { return read_file(session->transcript_path()); }

  TempDir dir;
  Config cfg;
  FakeService svc;
  std::atomic<double> clock{start_time()};
  std::mutex mutex;
  std::function<void(int, std::size_t, httplib::Response&)> answer;
  std::vector<Line> lines;
  std::vector<Line> partials;
  std::vector<std::string> statuses;
  std::vector<std::string> console;
  std::vector<double> pauses;
  std::string mic_error;
  std::string system_error;
  int system_rate = 48000;
  // Not owned: the capture was handed to the session, so these two are valid only while it holds
  // them.
  FakeCapture* mic = nullptr;
  FakeCapture* system = nullptr;
  CaptureNotice on_warning;
  CaptureNotice on_device_change;
  MicNotices mic_notices;
  // As the last member it is destroyed first, before the lists, mutex and directory it works with.
  std::unique_ptr<MeetingSession> session;
};

}  // namespace dorlix::test
