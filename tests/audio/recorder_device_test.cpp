// The recorder over the real PortAudio stream, against the test rig's virtual microphone.
#include "audio/journal.h"
#include "audio/recorder.h"
#include "support/temp_dir.h"
#include "test_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace dorlix {
namespace {

using namespace std::chrono_literals;
constexpr int RATE = 16000;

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
  for (std::size_t i = 0; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / samples.size());
}

// The rig's ALSA route delivers its first block a while after the stream starts.
void open_and_wait_for_sound(Recorder& rec) {
  rec.ensure_open();
  for (int i = 0; i < 100 && rec.preroll_bytes() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(rec.preroll_bytes(), 0u) << "the microphone delivers nothing";
}

TEST_F(RealMicrophone, JournalOnDiskMatchesTheCapturedBytesAfterTheFirstTick) {
  test::TempDir dir;
  const auto journal = dir / "2024-05-01_10-20-30_123.pcm.part";
  Recorder rec(RATE);
  open_and_wait_for_sound(rec);
  rec.start(journal);
  std::this_thread::sleep_for(2600ms);
  const std::string on_disk = test::read_file(journal);
  const std::string pcm = rec.stop();

  EXPECT_GE(on_disk.size(), std::size_t(RATE * 2 * 1.5)) << "about two seconds journalled";
  EXPECT_EQ(on_disk.size() % 2, 0u);
  EXPECT_EQ(pcm.substr(0, on_disk.size()), on_disk);
  EXPECT_GE(pcm.size(), on_disk.size() + std::size_t(RATE * 2 * 0.3)) << "the last ticks are not journalled";
  EXPECT_EQ(test::read_file(journal_meta_path(journal)), "{\"sample_rate\": 16000}");

  rec.discard_journal();
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_FALSE(std::filesystem::exists(journal_meta_path(journal)));
}

TEST_F(RealMicrophone, LevelAndRecordingFollowTheSoundAndTheNextRecordingHasAPreroll) {
  if (std::system("command -v pacat >/dev/null 2>&1") != 0) GTEST_SKIP() << "pacat missing";
  test::TempDir dir;
  test::write_file(dir / "tone.raw", test::Signal(RATE).seconds(8000, 1.5).pcm());

  Recorder rec(RATE);
  open_and_wait_for_sound(rec);
  rec.start();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(rec.level(), 0.05) << "the virtual microphone is silent";
  const std::string play = "pacat -d micfeed --rate=16000 --channels=1 --format=s16le '" +
                           (dir / "tone.raw").string() + "' &";
  ASSERT_EQ(std::system(play.c_str()), 0);
  double peak = 0;
  for (int i = 0; i < 75 && peak < 0.9; ++i) {
    std::this_thread::sleep_for(40ms);
    peak = std::max(peak, rec.level());
  }
  EXPECT_GT(peak, 0.9) << "an RMS of 8000 is full scale";
  std::this_thread::sleep_for(1500ms);
  const std::string pcm = rec.stop();
  EXPECT_GT(rms(pcm), 2000.0);
  EXPECT_TRUE(rec.is_open()) << "always-on keeps the stream";

  // The stream stays open between recordings, so the next one starts with what was just heard.
  std::this_thread::sleep_for(1000ms);
  rec.start();
  const std::string preroll = rec.stop();
  EXPECT_GT(preroll.size(), 0u);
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

}  // namespace
}  // namespace dorlix
