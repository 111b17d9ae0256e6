// Capture through the sound server: the block cutter alone, then real streams on the rig's
// PulseAudio and on a private server the test kills.
// Qt comes first, as in any file of the program that includes it before the cutter: its keyword
// macros (emit, slots, signals) would silently empty a header that used those names.
#include <QObject>

#include "platform/linux/block_cutter.h"
#include "platform/sound_server.h"
#include "platform/system_audio.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dorlix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// However the input is split, the cutter must hand out full blocks only, lose or reorder no byte,
// and keep the remainder pending.
TEST(BlockCutter, AnyPiecesBecomeWholeBlocksInOrder) {
  struct Case {
    const char* name;
    std::size_t block;
    // Sizes in bytes of the successive feed() calls; they need not line up with samples or blocks.
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {"pieces of exactly one block", 640, {640, 640, 640}},
      {"several blocks in one piece, with a tail", 640, {2000, 560}},
      {"odd bytes split a sample", 640, {1, 639, 3, 1277, 1}},
      {"pieces of three bytes", 8, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
      {"a stereo block of 2048 frames", 8192, {4410, 4410, 4410, 4410}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input;
    // The pattern repeats every 251 bytes, a prime that divides none of the block sizes, so a
    // lost, doubled or swapped block changes the output. For example, the second 640-byte block
    // starts 138 bytes into the pattern.
    for (std::size_t n : c.pieces)
      for (std::size_t i = 0; i < n; ++i) input.push_back(static_cast<char>(input.size() * 7 % 251));
    BlockCutter cutter(c.block);
    std::string output;
    std::size_t offset = 0;
    for (std::size_t n : c.pieces) {
      cutter.feed(input.data() + offset, n, [&](const void* data, std::size_t bytes) {
        EXPECT_EQ(bytes, c.block);
        output.append(static_cast<const char*>(data), bytes);
      });
      offset += n;
    }
    // Integer division rounds down to whole blocks: the odd pieces add up to 1921 bytes, so 1921 /
    // 640 * 640 = 1920 come out as three blocks and 1 byte stays pending.
    EXPECT_EQ(output.size(), input.size() / c.block * c.block);
    EXPECT_EQ(output, input.substr(0, output.size()));
    EXPECT_EQ(cutter.pending_bytes(), input.size() % c.block);
  }
}

// Collects what a capture delivers, from its own thread.
struct Blocks {
  // Guards sizes, thread_names and peak_rms, which the capture's thread writes while the test may
  // still be running.
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  std::set<std::string> thread_names;
  // The loudest single block, in 16-bit sample units, so silence before and after a tone does not
  // pull it down.
  double peak_rms = 0;
  // Atomic so that a wait can poll it without the lock. It is raised after the other fields, so a
  // count of n means n sizes are already stored.
  std::atomic<int> count{0};

  // The callback keeps a pointer to this object, which must therefore outlive the capture; the
  // tests declare their Blocks before the capture for that reason.
  CaptureBlockFn sink() {
    return [this](const void* data, std::size_t bytes) {
      const auto* samples = static_cast<const std::int16_t*>(data);
      double sum = 0;
      for (std::size_t i = 0; i < bytes / 2; ++i) sum += double(samples[i]) * samples[i];
      // Linux thread names take at most 16 bytes with the terminating zero, and pthread_getname_np
      // refuses a smaller buffer.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      sizes.push_back(bytes);
      thread_names.insert(name);
      // The lower bound of 1 keeps an empty block from dividing by zero.
      peak_rms = std::max(peak_rms, std::sqrt(sum / std::max<std::size_t>(bytes / 2, 1)));
      ++count;
    };
  }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  // Asks once more after the deadline, so a condition that came true during the last sleep still
  // counts. The predicate must bear being called repeatedly.
  return done();
}

class RigSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test rig (PULSE_SERVER unset)";
  }
};

TEST_F(RigSoundServer, MicrophoneDeliversPlayedSoundInTwentyMillisecondBlocksUntilClosed) {
  if (std::system("command -v pacat >/dev/null 2>&1") != 0) GTEST_SKIP() << "pacat missing";
  test::TempDir dir;
  {
    std::string tone;
    // One second at 16000 Hz, alternating between 8000 and -8000, which gives an RMS of 8000; the
    // limit of 6000 checked later leaves room for losses on the way. Samples are written low byte
    // first as s16le wants, so 8000 (0x1F40) becomes 40 1F.
    for (int i = 0; i < 16000; ++i) {
      const auto v = static_cast<std::int16_t>(i % 2 ? 8000 : -8000);
      tone.push_back(static_cast<char>(v & 0xFF));
      tone.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    test::write_file(dir / "tone.raw", tone);
  }
  CaptureOptions options;
  options.sample_rate = 16000;
  // 320 frames at 16000 Hz last 20 ms, and with one channel of 2-byte samples they make the 640
  // bytes checked below.
  options.block_frames = 320;
  options.stream_name = "test";
  options.thread_name = "mic-audio";
  Blocks blocks;
  auto capture = open_server_capture(options, blocks.sink());
  // Playback starts only once the capture is delivering, or the beginning of the tone could be
  // missed.
  ASSERT_TRUE(wait_until([&] { return blocks.count > 0; }, 2000ms)) << "the first block comes at once";

  const std::string play =
      "pacat -d micfeed --rate=16000 --channels=1 --format=s16le '" + (dir / "tone.raw").string() + "'";
  ASSERT_EQ(std::system(play.c_str()), 0);
  // Leaves time for the end of the tone to pass through the capture after pacat has exited.
  std::this_thread::sleep_for(200ms);
  const int before_close = blocks.count;
  const auto t0 = Clock::now();
  capture->close();
  const auto close_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // Five block periods, enough for a block delivered after close() to show in the count.
  std::this_thread::sleep_for(100ms);

  EXPECT_LT(close_ms, 500);
  EXPECT_EQ(blocks.count, before_close) << "no block after close() returned";
  EXPECT_FALSE(capture->failed());
  std::lock_guard lock(blocks.mutex);
  EXPECT_GT(blocks.peak_rms, 6000.0) << "the tone played into the virtual microphone";
  // A second of tone at 20 ms per block, plus the silence around it.
  EXPECT_GE(blocks.sizes.size(), 50u);
  for (std::size_t bytes : blocks.sizes) ASSERT_EQ(bytes, 640u);
  EXPECT_EQ(blocks.thread_names, std::set<std::string>{"mic-audio"});
}

TEST_F(RigSoundServer, SinkMonitorInExactBlocksAtItsOwnRateAndChannels) {
  CaptureOptions options;
  options.source = "spk.monitor";
  options.sample_rate = 48000;
  options.channels = 2;
  options.block_frames = 2048;
  options.dont_move = true;
  options.thread_name = "sys-audio";
  Blocks blocks;
  auto capture = open_server_capture(options, blocks.sink());
  // Ten blocks of 2048 frames are about 427 ms of sound at 48000 Hz.
  ASSERT_TRUE(wait_until([&] { return blocks.count >= 10; }, 3000ms));
  capture->close();
  std::lock_guard lock(blocks.mutex);
  for (std::size_t bytes : blocks.sizes) ASSERT_EQ(bytes, 2048u * 2 * 2);
}

TEST_F(RigSoundServer, RefusedStreamsAndTheStartUpCheck) {
  CaptureOptions missing;
  missing.source = "no-such-source";
  // A source that does not exist must fail in the opening call itself, not later through failed().
  EXPECT_THROW(open_server_capture(missing, [](const void*, std::size_t) {}), SoundServerError);

  // An empty result means the source can be opened at that rate; otherwise the result holds a
  // value.
  EXPECT_EQ(check_server_source(16000), std::nullopt);
  EXPECT_NE(check_server_source(0), std::nullopt);
  EXPECT_NE(check_server_source(10000000), std::nullopt);
}

TEST_F(RigSoundServer, DefaultOutputIsTheDefaultSinksMonitorInItsOwnFormat) {
  auto audio = make_system_audio();
  const OutputDevice device = audio->default_output();
  EXPECT_EQ(device.source, "spk.monitor");
  EXPECT_EQ(device.name, "Null Output") << "the sink's description, not the monitor's";
  // The rig's spk starts at 44100 Hz and moves to 48000 Hz once a stream asks for that while it idles.
  EXPECT_TRUE(device.sample_rate == 44100 || device.sample_rate == 48000) << device.sample_rate;
  EXPECT_EQ(device.channels, 2);
  EXPECT_GE(device.index, 0);
  Blocks blocks;
  // Rate and channels come from the device just looked up; only the block length is passed. As
  // that is in frames, a block is 8192 bytes at either rate allowed above.
  auto capture = audio->open(device, 2048, blocks.sink());
  // An idle null sink renders its first stretch at its longest latency, about 2 s.
  ASSERT_TRUE(wait_until([&] { return blocks.count >= 3; }, 5000ms));
  capture->close();
  std::lock_guard lock(blocks.mutex);
  for (std::size_t bytes : blocks.sizes) ASSERT_EQ(bytes, 2048u * 2 * 2);
  EXPECT_EQ(blocks.thread_names, std::set<std::string>{"sys-audio"});
}

TEST(SoundServer, NoLoopbackOrNoServerIsASystemAudioError) {
  if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "pulseaudio missing";
  test::PrivatePulse server;
  ASSERT_TRUE(server.ready()) << server.log();
  // The same object is asked at all three stages, so default_output() has to look at the server's
  // present state on each call. The order matters: first a sink, then a server without one, then
  // no server.
  auto audio = make_system_audio(server.server());
  EXPECT_EQ(audio->default_output().source, "feed.monitor");

  ASSERT_EQ(std::system(("pactl -s " + server.server() + " unload-module module-null-sink").c_str()), 0);
  try {
    audio->default_output();
    ADD_FAILURE() << "no sink is left";
  } catch (const SystemAudioError& e) {
    // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
    // the variable rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Не знайдено loopback-пристрій для '", 0), 0u) << e.what();
  }

  server.kill();
  try {
    audio->default_output();
    ADD_FAILURE() << "no server is left";
  } catch (const SystemAudioError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("звуковий сервер не відповідає (", 0), 0u) << e.what();
  }
}

TEST(SoundServer, NoServerIsReportedAtOnceAsUnavailable) {
  test::TempDir dir;
  CaptureOptions options;
  // Nothing listens at this path in a fresh folder, so connecting fails at once and no timeout has
  // to run out.
  options.server = "unix:" + (dir / "nobody.sock").string();
  const auto t0 = Clock::now();
  EXPECT_THROW(open_server_capture(options, [](const void*, std::size_t) {}), SoundServerUnavailable);
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(SoundServer, ServerGoingAwayFailsTheCaptureWithoutHanging) {
  if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "pulseaudio missing";
  test::PrivatePulse server;
  ASSERT_TRUE(server.ready()) << server.log();
  CaptureOptions options;
  options.server = server.server();
  Blocks blocks;
  auto capture = open_server_capture(options, blocks.sink());
  // The monitor of a fresh server's idle sink can stay silent for up to 2 s before its first
  // block; what counts here is what happens after the server goes.
  ASSERT_TRUE(wait_until([&] { return blocks.count > 0; }, 6000ms));
  EXPECT_FALSE(capture->failed());

  server.kill();
  ASSERT_TRUE(wait_until([&] { return capture->failed(); }, 2000ms));
  EXPECT_FALSE(capture->failure().empty());
  const int after_failure = blocks.count;
  const auto t0 = Clock::now();
  capture->close();
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(blocks.count, after_failure);
}

}  // namespace
}  // namespace dorlix
