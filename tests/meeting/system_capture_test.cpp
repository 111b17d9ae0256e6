// The system capture driven through a double of the system's output devices: the watchdog's
// rounds are called by the test with a clock it moves itself.
#include "meeting/system_capture.h"

#include "audio/journal.h"
#include "capture_doubles.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace dorlix {
namespace {

using namespace std::chrono_literals;
using test::FakeSystemAudio;
using test::output_device;

// Samples alternate between -amplitude and +amplitude. Fed as one channel the peak is the
// amplitude itself; fed as stereo each frame pairs the two, and its mean is 0.
std::vector<std::int16_t> tone(std::size_t samples, std::int16_t amplitude) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>(i % 2 ? amplitude : -amplitude);
  return out;
}

// A capture over the double, with its watchdog asleep for an hour so that only the test polls.
struct Rig {
  explicit Rig(OutputDevice first, double watch_s = 3600) : state(std::make_shared<FakeSystemAudio::State>()) {
    state->current = std::move(first);
    SystemCaptureOptions options;
    options.device_poll_s = watch_s;
    // The clock is read through the rig, so a test moves time by assigning to `clock`. It is
    // atomic because the watchdog thread may read it too.
    options.now = [this] { return clock.load(); };
    options.console = console.sink();
    capture = std::make_unique<SystemCapture>(
        sink, [this](const std::string& w) { warnings.push_back(w); },
        [this](const std::string& n) { changes.push_back(n); }, dir / "m.system.pcm.part",
        std::make_unique<FakeSystemAudio>(state), options);
  }

  // Goes to the newest stream, so after a switch the blocks come from the new device. The double
  // takes a size in bytes, not samples.
  void deliver(const std::vector<std::int16_t>& interleaved) {
    state->last()->deliver(interleaved.data(), interleaved.size() * sizeof(std::int16_t));
  }

  test::TempDir dir;
  std::shared_ptr<FakeSystemAudio::State> state;
  test::RecordingSink sink{48000};
  test::ConsoleLines console;
  // Silence is timed from here: a capture started at 1000 is due its 45 s warning at 1045.
  std::atomic<double> clock{1000.0};
  std::vector<std::string> warnings;
  std::vector<std::string> changes;
  // Declared last so that it is destroyed first: it holds the sink and callbacks that reach into
  // the members above.
  std::unique_ptr<SystemCapture> capture;
};

TEST(SystemCapture, BlocksBecomeMonoAtThePipelineRate) {
  struct Case {
    const char* name;
    int channels_reported;
    std::vector<std::int16_t> interleaved;
    std::vector<std::int16_t> expected;
  };
  // The sum needs more than 16 bits: 32767 + 32767 is 65534 before it is halved. Truncation shows
  // on odd sums: -65535 / 2 gives -32767 and -1 / 2 gives 0, where rounding down would give -32768
  // and -1. With three channels, 10 / 3 gives 3 and -7 / 3 gives -2.
  const Case cases[] = {
      {"stereo frames become their mean, truncated toward zero",
       2,
       {1, 2, -1, -2, 32767, 32767, -32768, -32767, 100, -101},
       {1, -1, 32767, -32767, 0}},
      {"three channels", 3, {3, 3, 4, -7, 0, 0}, {3, -2}},
      {"no channels reported is read as one", 0, {5, -6, 7}, {5, -6, 7}},
      {"a trailing partial frame is dropped", 2, {10, 20, 30}, {15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device runs at the pipeline's own rate, so no resampling touches the values.
    Rig rig(output_device(1, "Speakers", 48000, c.channels_reported));
    rig.capture->start();
    rig.deliver(c.interleaved);
    rig.capture->stop();
    ASSERT_EQ(rig.sink.blocks().size(), 1u);
    EXPECT_EQ(rig.sink.blocks()[0], c.expected);
  }
}

TEST(SystemCapture, OddAndEmptyPiecesNeitherCrashNorReachTheSink) {
  Rig rig(output_device(1, "Speakers", 48000, 2));
  rig.capture->start();
  const std::int16_t frame[2] = {4, 6};
  char bytes[5] = {};
  std::memcpy(bytes, frame, 4);
  auto stream = rig.state->last();
  stream->deliver(bytes, 0);
  stream->deliver(bytes, 1);
  stream->deliver(bytes, 3);      // one and a half samples: no whole frame
  stream->deliver(bytes + 1, 4);  // an odd address
  stream->deliver(bytes, 5);      // one frame and a stray byte
  rig.capture->stop();
  const auto blocks = rig.sink.blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1], std::vector<std::int16_t>{5});
}

TEST(SystemCapture, PipelineRateIsTheFirstDevicesAndSurvivesASwitch) {
  Rig rig(output_device(7, "HDMI", 48000, 2));
  rig.capture->start();
  EXPECT_EQ(rig.capture->sample_rate(), 48000);
  EXPECT_EQ(rig.sink.sample_rate(), 48000);

  // Changing the default does nothing by itself; the capture finds out on its next `_poll`.
  rig.state->set_default(output_device(9, "Навушники", 44100, 2));
  rig.capture->_poll();
  EXPECT_EQ(rig.capture->device_name(), "Навушники");
  EXPECT_EQ(rig.capture->sample_rate(), 48000);
  EXPECT_TRUE(rig.state->streams[0]->closed) << "the old device's stream is closed";
  rig.deliver(tone(2048 * 2, 1000));
  rig.capture->stop();

  ASSERT_EQ(rig.sink.blocks().size(), 1u);
  // 2048 × 48000 / 44100 = 2229.1. The pipeline keeps the first device's rate, so blocks from the
  // new one are converted before they reach the sink.
  EXPECT_EQ(rig.sink.blocks()[0].size(), 2229u) << "2048 frames at 44100 Hz are 2229 samples at 48000 Hz";
  // The device found at the start is not news; the callback hears of the switch alone.
  EXPECT_EQ(rig.changes, std::vector<std::string>{"Навушники"});
  EXPECT_EQ(rig.console.lines(), std::vector<std::string>{"[i] Пристрій виводу змінився: HDMI → Навушники"});
}

TEST(SystemCapture, SilenceWarnsOncePerSilentStretch) {
  Rig rig(output_device(1, "Speakers", 48000, 1));
  rig.capture->start();  // the stretch begins at the start
  const std::string warning =
      "Системний звук мовчить уже 45 с (Speakers). Найчастіше це вимкнена гучність: loopback пише те, що реально "
      "грає, тож на mute у запис іде тиша. Увімкни звук — або слухай у навушниках, але не на mute.";

  // 44.9 s of silence, just short of the limit.
  rig.clock = 1044.9;
  rig.capture->_poll();
  EXPECT_TRUE(rig.warnings.empty());
  // If a peak of 59 counted as sound, the stretch would begin again at 1044.9 and the next poll
  // would not warn. At 1045.0 exactly 45 s have passed, which is enough.
  rig.deliver(tone(2048, 59));  // below the level: still silence
  rig.clock = 1045.0;
  rig.capture->_poll();
  ASSERT_EQ(rig.warnings.size(), 1u);
  EXPECT_EQ(rig.warnings[0], warning);
  rig.clock = 1200.0;
  rig.capture->_poll();
  EXPECT_EQ(rig.warnings.size(), 1u) << "once per stretch";

  // A peak of 60 is enough to count as sound. It arrives at 1200, so the next warning is due at
  // 1245 and not yet at 1244.
  rig.deliver(tone(2048, 60));  // sound re-arms it
  rig.clock = 1244.0;
  rig.capture->_poll();
  EXPECT_EQ(rig.warnings.size(), 1u);
  rig.clock = 1245.0;
  rig.capture->_poll();
  EXPECT_EQ(rig.warnings.size(), 2u);

  rig.state->set_default(output_device(2, "USB", 48000, 1));  // so does a switch
  // This poll makes the switch, and the new stretch counts from it: 1300 + 45 = 1345. The stretch
  // before it had already had its warning.
  rig.clock = 1300.0;
  rig.capture->_poll();
  EXPECT_EQ(rig.warnings.size(), 2u);
  rig.clock = 1345.0;
  rig.capture->_poll();
  ASSERT_EQ(rig.warnings.size(), 3u);
  EXPECT_NE(rig.warnings[2].find("(USB)"), std::string::npos);
  rig.capture->stop();
}

TEST(SystemCapture, DeviceThatFailedToOpenIsRetriedOnTheNextRound) {
  Rig rig(output_device(1, "Speakers", 48000, 1));
  rig.capture->start();
  rig.state->set_default(output_device(2, "USB", 44100, 2));
  // Three polls use up the three failures, and the fourth opens the device. Until then the change
  // is not announced.
  rig.state->failing_opens = 3;
  for (int round = 0; round < 3; ++round) rig.capture->_poll();
  EXPECT_EQ(rig.console.lines(),
            std::vector<std::string>{"[!] Сторож системного звуку: Не вдалося відкрити loopback-пристрій 'USB': busy"})
      << "a failure that repeats is said once";
  EXPECT_TRUE(rig.changes.empty());

  rig.capture->_poll();
  EXPECT_EQ(rig.changes, std::vector<std::string>{"USB"});
  EXPECT_EQ(rig.console.count_starting("[i] Пристрій виводу змінився: Speakers → USB"), 1);
  // The double lists the opens that succeeded, so the three failed tries on device 2 are missing
  // here.
  EXPECT_EQ(rig.state->opened_indexes, (std::vector<int>{1, 2}));

  // A stream the server dropped counts as none: the same device is opened again, quietly.
  rig.state->last()->broken = true;
  rig.capture->_poll();
  EXPECT_EQ(rig.state->opened_indexes, (std::vector<int>{1, 2, 2}));
  // The device is the same as before, so the window hears no second change.
  EXPECT_EQ(rig.changes.size(), 1u);
  rig.capture->_poll();
  EXPECT_EQ(rig.state->opened_indexes.size(), 3u) << "a running stream on the default device is left alone";
  rig.capture->stop();
}

TEST(SystemCapture, StopWaitsForASwitchInProgressAndClosesItsStream) {
  // A 10 ms interval lets the real watchdog thread make the switch, as the test has to catch it
  // halfway through.
  Rig rig(output_device(1, "Speakers", 48000, 1), 0.01);
  rig.capture->start();
  {
    // Both fields change under one lock. Otherwise the watchdog could see the new device and open
    // it before `hold_opens` is set.
    std::lock_guard lock(rig.state->mutex);
    rig.state->hold_opens = true;
    rig.state->current = output_device(2, "USB", 48000, 1);
  }
  {
    std::unique_lock lock(rig.state->mutex);
    ASSERT_TRUE(rig.state->cv.wait_for(lock, 2s, [&] { return rig.state->opens_waiting == 1; }))
        << "the watchdog begins the switch";
  }
  // Runs on another thread because `stop` is expected to block. The future's destructor waits for
  // it as well, so the test cannot end before the held open is released.
  auto stopped = std::async(std::launch::async, [&] { rig.capture->stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "stop waits for the switch";
  rig.state->release_opens();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  // The second stream finished opening after `stop` was called, and it has to be closed too. Two
  // streams in the list show that the switch ran to its end.
  for (const auto& s : rig.state->streams) EXPECT_TRUE(s->closed);
  EXPECT_EQ(rig.state->streams.size(), 2u);
  EXPECT_TRUE(rig.changes.empty()) << "no news of a device once stopped";
}

TEST(SystemCapture, StopDoesNotWaitOutTheWatchdogsSleep) {
  // Uses the real interval. The check below has a meaning as long as that is longer than 500 ms:
  // `stop` must wake the watchdog, not wait for its next round.
  Rig rig(output_device(1, "Speakers", 48000, 1), SystemCapture::DEVICE_POLL_SECONDS);
  rig.capture->start();
  const auto t0 = std::chrono::steady_clock::now();
  rig.capture->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

// `start` can fail while looking up the output or while opening its stream. Both ways must end in
// the same error type and no files.
TEST(SystemCapture, FailingStartLeavesNoSpool) {
  struct Case {
    const char* name;
    std::string query_error;
    int failing_opens;
  };
  const Case cases[] = {{"no loopback for the output", "Не знайдено loopback-пристрій для 'X'", 0},
                        {"the stream does not open", "", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(output_device(1, "Speakers", 48000, 1));
    rig.state->query_error = c.query_error;
    rig.state->failing_opens = c.failing_opens;
    EXPECT_THROW(rig.capture->start(), SystemAudioError);
    EXPECT_FALSE(std::filesystem::exists(rig.capture->spool_path()));
    EXPECT_FALSE(std::filesystem::exists(journal_meta_path(rig.capture->spool_path())));
    // After a failed start, `stop` must still be harmless to call.
    rig.capture->stop();
  }
}

TEST(SystemCapture, SpoolHoldsWhatTheSinkGotAtThePipelineRate) {
  Rig rig(output_device(1, "Speakers", 48000, 2));
  rig.capture->start();
  for (int k = 0; k < 40; ++k) rig.deliver(tone(2048 * 2, static_cast<std::int16_t>(100 + k)));
  // The second half arrives at 44100 Hz, so the spool has to hold the converted audio the sink got
  // and not the device's own samples.
  rig.state->set_default(output_device(2, "USB", 44100, 2));
  rig.capture->_poll();
  for (int k = 0; k < 40; ++k) rig.deliver(tone(2048 * 2, static_cast<std::int16_t>(300 + k)));
  rig.capture->stop();

  const std::vector<std::int16_t> fed = rig.sink.joined();
  const std::string spooled = test::read_file(rig.capture->spool_path());
  ASSERT_EQ(spooled.size(), fed.size() * 2);
  EXPECT_EQ(std::memcmp(spooled.data(), fed.data(), spooled.size()), 0);
  // One journal has one rate, so it must stay at 48000 even though the last device ran at 44100.
  EXPECT_EQ(read_journal_rate(rig.capture->spool_path()), 48000);
}

}  // namespace
}  // namespace dorlix
