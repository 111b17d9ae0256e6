// The recorder over the real input streams (the sound server's, and PortAudio's fallback),
// against the test rig's virtual microphone.
#include "audio/journal.h"
#include "audio/recorder.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"
#include "test_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace dorlix {
namespace {

using namespace std::chrono_literals;
// With 16-bit mono samples this makes 32000 bytes a second, the figure behind the sizes below.
constexpr int RATE = 16000;

// A skip in SetUp also skips the test body, so on a machine without the rig these tests neither
// fail nor touch a real microphone.
class RealMicrophone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test rig (PULSE_SERVER unset)";
  }
};

double rms(const std::string& pcm) {
  const PcmView samples(pcm);
  if (samples.empty()) return 0.0;
  double sum = 0;
  // Summed as double because squares of 16-bit samples reach about 1.07e9, and a few of them would
  // overflow an int.
  for (std::size_t i = 0; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / samples.size());
}

// The rig's ALSA route delivers its first block a while after the stream starts.
void open_and_wait_for_sound(Recorder& rec) {
  rec.ensure_open();
  // Up to 5 seconds. Nothing is being recorded yet, so the first blocks land in the pre-roll and
  // its size shows that sound arrives.
  for (int i = 0; i < 100 && rec.preroll_bytes() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(rec.preroll_bytes(), 0u) << "the microphone delivers nothing";
}

TEST_F(RealMicrophone, JournalOnDiskFollowsTheCaptureWithoutAStop) {
  test::TempDir dir;
  const auto journal = dir / "2024-05-01_10-20-30_123.pcm.part";
  Recorder rec(RATE);
  open_and_wait_for_sound(rec);
  rec.start(journal);
  std::this_thread::sleep_for(1500ms);
  // The microphone's own blocks, with nobody flushing: a second and a half is on disk long
  // before the deadline.
  std::string on_disk;
  // The target is 16000 * 2 * 1.5 = 48000 bytes, and the deadline is 100 rounds of 50 ms.
  for (int i = 0; i < 100 && on_disk.size() < std::size_t(RATE * 2 * 1.5); ++i) {
    std::this_thread::sleep_for(50ms);
    on_disk = test::read_file(journal);
  }
  const std::string pcm = rec.stop();

  EXPECT_GE(on_disk.size(), std::size_t(RATE * 2 * 1.5));
  EXPECT_EQ(on_disk.size() % 2, 0u);
  // The file was read before the stop, so it may be shorter than the recording, but what it holds
  // must be the recording's beginning.
  EXPECT_EQ(pcm.substr(0, on_disk.size()), on_disk);
  EXPECT_EQ(test::read_file(journal_meta_path(journal)), "{\"sample_rate\": 16000}");

  rec.discard_journal();
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_FALSE(std::filesystem::exists(journal_meta_path(journal)));
}

TEST_F(RealMicrophone, LevelAndRecordingFollowTheSoundAndTheNextRecordingHasAPreroll) {
  if (std::system("command -v pacat >/dev/null 2>&1") != 0) GTEST_SKIP() << "pacat missing";
  test::TempDir dir;
  // Samples without a header, in the same rate, channel count and format that pacat is told below.
  test::write_file(dir / "tone.raw", test::Signal(RATE).seconds(8000, 1.5).pcm());

  Recorder rec(RATE);
  open_and_wait_for_sound(rec);
  rec.start();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(rec.level(), 0.05) << "the virtual microphone is silent";
  const std::string play =
      "pacat -d micfeed --rate=16000 --channels=1 --format=s16le '" + (dir / "tone.raw").string() + "' &";
  // The command runs in the background so the level can be watched during playback. A zero here
  // only says that the shell started it.
  ASSERT_EQ(std::system(play.c_str()), 0);
  double peak = 0;
  // The level falls again after the tone, so its highest value is kept over up to 3 seconds.
  for (int i = 0; i < 75 && peak < 0.9; ++i) {
    std::this_thread::sleep_for(40ms);
    peak = std::max(peak, rec.level());
  }
  EXPECT_GT(peak, 0.9) << "an RMS of 8000 is full scale";
  std::this_thread::sleep_for(1500ms);
  const std::string pcm = rec.stop();
  // The silence around the tone lowers the average, so the bound lies well under 8000.
  EXPECT_GT(rms(pcm), 2000.0);
  EXPECT_TRUE(rec.is_open()) << "always-on keeps the stream";

  // The stream stays open between recordings, so the next one starts with what was just heard.
  std::this_thread::sleep_for(1000ms);
  rec.start();
  const std::string preroll = rec.stop();
  EXPECT_GT(preroll.size(), 0u);
  // The stop follows at once, yet a block may slip in between. The margin is 16000 bytes, half a
  // second.
  EXPECT_LE(preroll.size(), rec.preroll_bytes_max + std::size_t(RATE * 2 / 2)) << "pre-roll plus at most a block";
}

TEST_F(RealMicrophone, NotAlwaysOnOpensAndClosesPerRecording) {
  Recorder rec(RATE, false);
  rec.start();
  EXPECT_TRUE(rec.is_open());
  std::this_thread::sleep_for(2000ms);
  EXPECT_GT(rec.stop().size(), 0u);
  EXPECT_FALSE(rec.is_open());
}

TEST_F(RealMicrophone, PortAudioFallbackDeliversTwentyMillisecondBlocksOnANamedThread) {
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  std::set<std::string> threads;
  auto stream = open_portaudio_input(RATE, [&](const void*, std::size_t bytes) {
    // Linux thread names take at most 16 bytes with the closing zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // The callback runs on the audio thread, while the loop below reads the same containers.
    std::lock_guard lock(mutex);
    sizes.push_back(bytes);
    threads.insert(name);
  });
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    if (sizes.size() >= 25) break;
  }
  // Closed without holding the mutex, because a callback waiting for it could keep the close from
  // finishing.
  stream->close();
  std::lock_guard lock(mutex);
  ASSERT_GE(sizes.size(), 25u);
  // 20 ms at 16000 Hz are 320 samples of two bytes.
  for (std::size_t bytes : sizes) ASSERT_EQ(bytes, 640u);
  EXPECT_EQ(threads, std::set<std::string>{"mic-audio"}) << "not the name of the thread that opened it";
}

// Points the process's sound clients at another server for one test.
class SoundServerOverride {
 public:
  explicit SoundServerOverride(const std::string& server) {
    // Copied into a string, since setenv may invalidate the pointer that getenv returned.
    if (const char* was = std::getenv("PULSE_SERVER")) previous_ = was;
    ::setenv("PULSE_SERVER", server.c_str(), 1);
  }
  // A destructor restores the variable even when a failed ASSERT leaves the test early.
  ~SoundServerOverride() {
    if (previous_)
      ::setenv("PULSE_SERVER", previous_->c_str(), 1);
    else
      ::unsetenv("PULSE_SERVER");
  }

 private:
  // Empty when the variable was not set, in which case it is removed again instead of being set to
  // an empty text.
  std::optional<std::string> previous_;
};

TEST_F(RealMicrophone, ServerThatGoesAwayLeavesAClosedStreamAndTheNextStartFails) {
  if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "pulseaudio missing";
  // Declared before the override and the recorder, so it is destroyed after them.
  test::PrivatePulse server;
  ASSERT_TRUE(server.ready()) << server.log();
  SoundServerOverride use(server.server());
  Recorder rec(RATE);
  open_and_wait_for_sound(rec);

  server.kill();
  // The loss is noticed in the background, so the stream gets up to 2 seconds to report itself
  // closed.
  for (int i = 0; i < 40 && rec.is_open(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(rec.is_open()) << "a dead server is a closed stream";
  // With no server the fallback to PortAudio finds nothing either: an error, not a silent recording.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(rec.start(), AudioDeviceError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // A failed start must not leave the recorder believing that it records.
  EXPECT_FALSE(rec.capturing());
}

}  // namespace
}  // namespace dorlix
