/*
 * Sets up a dictation cycle whose microphone, display, keyboard, clipboard, sounds and
 * transcription service are fakes, while the configuration and the store in a temporary folder are
 * real. DictationTest wires them together in make_cycle(), and dictate() plays one recording from
 * start to finished transcription. Effects from any thread end up in one ordered list in Observed,
 * which tests search by prefix.
 */
#pragma once

#include "audio/wav.h"
#include "core/config.h"
#include "core/errors.h"
#include "dictation/cycle.h"
#include "history/dictation_store.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace dorlix::test {

// A microphone that hands back prepared PCM.
class ScriptedMic : public CaptureDevice {
 public:
  // Throws before noting the journal, so a failed start leaves no entry in journals.
  void start(const std::optional<std::filesystem::path>& journal) override {
    if (fail_start) throw UserError("пристрій зник");
    journals.push_back(journal);
  }
  // Returns the whole prepared PCM however long the recording was held, so hold time and audio
  // length can be varied independently.
  std::string stop() override { return pcm; }
  void discard_journal() override { ++discarded; }
  void abort_and_close() override { ++aborted; }
  int sample_rate() const override { return rate; }
  std::string to_wav(std::string_view audio) const override { return write_wav(audio, rate); }

  int rate = 16000;
  std::string pcm;
  bool fail_start = false;
  std::vector<std::optional<std::filesystem::path>> journals;
  int discarded = 0;
  int aborted = 0;
};

// Everything the cycle did to the outside world, in order.
class Observed : public StatusDisplay {
 public:
  void set_status(const std::string& kind, const std::string& text, int ms) override {
    add("status:" + kind + "|" + text + "|" + std::to_string(ms));
  }
  void hide_status() override { add("hide"); }
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Returns a copy, so callers can go through it without the lock while other threads keep adding
  // events.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Events that start with `prefix`, in order.
  std::vector<std::string> with(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : all()) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  std::string last_status() {
    auto statuses = with("status:");
    return statuses.empty() ? "" : statuses.back();
  }

  std::mutex mutex;
  std::vector<std::string> events;
};

// PCM of `seconds` of a loud tone (speech as far as trimming is concerned) or of silence.
inline std::string tone_pcm(double seconds, int rate = 16000, double amplitude = 8000) {
  std::string pcm;
  // 0.1 s at 16000 Hz gives 1600 samples and, at two bytes each, 3200 bytes.
  const auto n = static_cast<std::size_t>(seconds * rate);
  pcm.resize(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
    // Low byte first, as WAV stores 16-bit samples: 8000 is 0x1F40 and becomes 0x40, 0x1F.
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return pcm;
}

class DictationTest : public ::testing::Test {
 protected:
  DictationTest() {
    Json map = DEFAULT_CONFIG;
    map["groq_base_url"] = groq.url();
    map["groq_api_key"] = "gsk_test";
    cfg = std::make_unique<Config>(map);
    groq.reply("POST", "/openai/v1/audio/transcriptions", 200, R"({"text": " Hello world. "})");
  }
  ~DictationTest() override {
    // Background transcription uses the members below, so it must finish before they are
    // destroyed.
    if (cycle) cycle->wait_idle();
  }

  // Builds a new cycle in place of any earlier one. The effects capture the fixture, so a test can
  // change clipboard_works or retry_later afterwards.
  DictationCycle& make_cycle() {
    DictationEffects fx;
    fx.set_clipboard = [this](const std::string& text) {
      seen.add("clipboard:" + text);
      return clipboard_works.load();
    };
    fx.send_paste = [this] { seen.add("paste"); };
    fx.send_submit = [this] { seen.add("submit"); };
    fx.tap_ctrl = [this] { seen.add("tap_ctrl"); };
    fx.beep = [this](int hz, int ms) { seen.add("beep:" + std::to_string(hz) + "/" + std::to_string(ms)); };
    // The measured seconds vary from run to run, so only their sign is logged: "usage:1" for a
    // positive amount, "usage:0" otherwise.
    fx.add_usage = [this](double s) { seen.add("usage:" + std::to_string(s > 0)); };
    fx.sleep_ms = [this](int ms) { seen.add("sleep:" + std::to_string(ms)); };
    fx.retry_later = [this](const std::string& id) {
      seen.add("retry_later:" + id);
      if (retry_later) retry_later(id);
    };
    cycle = std::make_unique<DictationCycle>(*cfg, mic, *store, flags, &seen, fx, "gsk_test", "gsk_test");
    return *cycle;
  }

  // One recording released after `hold_s` seconds (never, for a negative hold), then waits for
  // its transcription to finish.
  void dictate(double hold_s) {
    // An existing cycle is reused, so its state carries over between calls in one test. The event
    // is made before the thread starts, so that the recording finds its own event and not the
    // previous one.
    auto& c = cycle ? *cycle : make_cycle();
    auto release = flags.new_release_event();
    std::thread recording([&] { c._record_cycle(); });
    if (hold_s >= 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(hold_s));
      release->set();
    }
    recording.join();
    c.wait_idle();
  }

  std::vector<Json> records() { return store->list_recent(100); }

  TempDir data;
  FakeService groq;
  std::unique_ptr<Config> cfg;
  // Initialised from data, which therefore has to be declared above it.
  std::unique_ptr<DictationStore> store = std::make_unique<DictationStore>(data.path());
  ScriptedMic mic;
  RecordingFlags flags;
  Observed seen;
  std::atomic<bool> clipboard_works{true};
  std::function<void(const std::string&)> retry_later;
  // Declared last so that it is destroyed first, while everything it was built from still exists.
  std::unique_ptr<DictationCycle> cycle;
};

}  // namespace dorlix::test
