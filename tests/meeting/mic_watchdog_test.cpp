// The meeting microphone's watchdog over a device the test drives and a clock it moves.
#include "audio/journal.h"
#include "capture_doubles.h"
#include "meeting/mic_capture.h"
#include "session_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

namespace dorlix {
namespace {

// 20 ms at 16000 Hz, every sample `id`.
std::vector<std::int16_t> numbered_block(std::int16_t id) { return std::vector<std::int16_t>(320, id); }

// A microphone whose streams the test breaks, starves or refuses to open again.
class FlakyMic {
 public:
  // One opened stream, shared by the test and the capture. The flags are atomic because the
  // capture's watchdog thread may read or set them while the test does the same.
  struct Stream : InputStream {
    void close() override { closed = true; }
    bool failed() const override { return broken; }
    BlockCallback on_block;
    std::atomic<bool> broken{false};
    std::atomic<bool> closed{false};
  };

  // Counts down as openings are refused. A refused attempt is still counted in `opens`.
  int failing_opens = 0;
  int opens = 0;
  std::vector<std::shared_ptr<Stream>> streams;

  StreamOpener opener() {
    // The lambda keeps a pointer to this object, so a FlakyMic has to outlive the capture. The
    // tests declare it first for that reason.
    return [this](int rate, BlockCallback fn) -> std::unique_ptr<InputStream> {
      EXPECT_EQ(rate, 16000);
      ++opens;
      if (failing_opens > 0) {
        --failing_opens;
        throw AudioDeviceError("Не вдалося відкрити мікрофон: Connection refused");
      }
      auto stream = std::make_shared<Stream>();
      stream->on_block = std::move(fn);
      // The test keeps its own reference, so it can still read `closed` after the capture has
      // dropped its handle.
      streams.push_back(stream);
      return std::make_unique<Handle>(stream);
    };
  }
  // Plays the audio thread: the block goes to the newest stream's callback, on the caller's
  // thread, with its size in bytes, so 320 samples are passed as 640.
  void deliver(const std::vector<std::int16_t>& block) {
    streams.back()->on_block(block.data(), block.size() * sizeof(std::int16_t));
  }

 private:
  struct Handle : InputStream {
    explicit Handle(std::shared_ptr<Stream> s) : s(std::move(s)) {}
    // Dropping the handle closes the stream just as close() does, so `closed` becomes true
    // whichever way the capture lets go of it.
    ~Handle() override { s->close(); }
    void close() override { s->close(); }
    bool failed() const override { return s->failed(); }
    std::shared_ptr<Stream> s;
  };
};

TEST(MicWatchdog, DeadMicrophoneIsReopenedAndTheGapBecomesSilence) {
  struct Case {
    const char* name;
    bool server_says_so;  // failed() turns true; otherwise blocks just stop coming
    int failing_opens;    // reopen attempts refused before one succeeds
    double back_at;       // clock when the first block of the new stream arrives
    const char* back_text;
  };
  // The absence is counted from the last block at 10.0: a return at 15.0 gives 5 s, and one at
  // 85.0 gives 75 s, shown as 1 min 15 s.
  const Case cases[] = {
      {"stream fails", true, 0, 15.0, "Мікрофон знову пише. Його не було 5 с — сказане за цей час не записалося."},
      {"stream starves", false, 0, 15.0, "Мікрофон знову пише. Його не було 5 с — сказане за цей час не записалося."},
      {"server away a while", true, 2, 85.0,
       "Мікрофон знову пише. Його не було 1 хв 15 с — сказане за цей час не записалося."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    FlakyMic mic;
    test::RecordingSink sink(16000);
    test::ConsoleLines console, warnings, lost, back;
    std::atomic<double> clock{10.0};
    MicCaptureOptions options;
    // An hour between rounds keeps the capture's own thread out of the way, so the rounds happen
    // exactly where _poll() is called.
    options.poll_s = 3600;  // the test runs each round itself
    options.stall_s = 3.0;
    options.now = [&] { return clock.load(); };
    options.console = console.sink();
    MicCapture capture(sink, 16000, dir / "m.mic.pcm.part", mic.opener(),
                       MicNotices{warnings.sink(), lost.sink(), back.sink()}, options);
    capture.start();
    const auto before = numbered_block(1);
    mic.deliver(before);  // at 10.0

    // 2.9 s since the last block, just under the 3.0 s stall time.
    clock = 12.9;
    capture._poll();
    EXPECT_EQ(mic.opens, 1) << "a stream within its stall time is left alone";

    if (c.server_says_so) {
      mic.streams.back()->broken = true;
      // Only 1 s has passed since the last block, so the stall rule cannot fire and failed() alone
      // must cause the reopening.
      clock = 11.0;
    } else {
      // Exactly 3.0 s of silence: reaching the stall time is enough, it need not be exceeded.
      clock = 13.0;
    }
    mic.failing_opens = c.failing_opens;
    // One attempt per round. With two refusals, three rounds make three attempts, and the first
    // opening brings the count to four.
    for (int round = 0; round <= c.failing_opens; ++round) capture._poll();
    EXPECT_TRUE(mic.streams.front()->closed);
    EXPECT_EQ(mic.opens, 2 + c.failing_opens);
    // Said at the first failed round only; further refused attempts add neither a notice nor a
    // console line.
    EXPECT_EQ(lost.lines(), std::vector<std::string>{"Мікрофон недоступний — пробую під'єднати знову…"});
    EXPECT_EQ(console.count_starting("[!] Мікрофон зник ("), 1);
    EXPECT_TRUE(back.lines().empty());

    capture._poll();  // the new stream has not delivered yet: no news either way
    EXPECT_TRUE(back.lines().empty());

    clock = c.back_at;
    const auto after = numbered_block(2);
    // The block only marks the stream as alive. The news of the return is given by the next round.
    mic.deliver(after);
    capture._poll();
    EXPECT_EQ(back.lines(), std::vector<std::string>{c.back_text});
    capture._poll();
    EXPECT_EQ(back.lines().size(), 1u) << "said once";
    EXPECT_EQ(lost.lines().size(), 1u);
    capture.stop();

    EXPECT_EQ(sink.joined().size(), before.size() + after.size()) << "the sink gets what was heard";
    // The gap runs from the last block before to the start of the first block after.
    const auto gap = static_cast<std::size_t>(std::llround((c.back_at - 0.02 - 10.0) * 16000));
    std::vector<std::int16_t> expected = before;
    expected.resize(expected.size() + gap, 0);
    expected.insert(expected.end(), after.begin(), after.end());
    const std::string file = test::read_file(capture.spool_path());
    // Must hold before the comparison below, which reads as many bytes from `expected` as the file
    // has.
    ASSERT_EQ(file.size(), expected.size() * 2);
    EXPECT_EQ(std::memcmp(file.data(), expected.data(), file.size()), 0);
    EXPECT_EQ(capture.lost_seconds(), 0.0) << "a silent gap is not lost audio";
    EXPECT_TRUE(warnings.lines().empty());
  }
}

TEST(MicWatchdog, RunsOnItsOwnThreadAndStopEndsIt) {
  test::TempDir dir;
  FlakyMic mic;
  test::RecordingSink sink(16000);
  test::ConsoleLines lost;
  MicCaptureOptions options;
  options.poll_s = 0.01;
  // With an hour of stall time, a slow test run cannot trigger the watchdog; only the broken flag
  // can.
  options.stall_s = 3600;
  MicCapture capture(sink, 16000, dir / "m.mic.pcm.part", mic.opener(), MicNotices{{}, lost.sink(), {}}, options);
  capture.start();
  const auto named = [] {
    const auto names = test::thread_names();
    return std::find(names.begin(), names.end(), "mic-audio-watch") != names.end();
  };
  // The thread names itself once it runs.
  for (int i = 0; i < 500 && !named(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(named());
  mic.streams.back()->broken = true;
  // Waits at most 500 rounds of 2 ms, then lets the check below report the missing notice.
  for (int i = 0; i < 500 && lost.lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The reopened stream is healthy, so later rounds, 10 ms apart, add no second notice.
  EXPECT_EQ(lost.lines().size(), 1u);
  capture.stop();
  // Checked with no wait, so stop() has to return only after the thread has ended.
  EXPECT_FALSE(named());
}

}  // namespace
}  // namespace dorlix
