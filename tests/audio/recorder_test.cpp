/*
 * Drives Recorder without a sound card: FakeInput stands in for the device, and the tests hand
 * numbered blocks straight to on_block. Blocks heard between recordings collect in a bounded
 * pre-roll, start() puts that pre-roll at the head of the new recording, and stop() returns the
 * whole as PCM. Reading the block numbers back shows whether a block was lost, doubled or moved.
 * The journal tests also watch the file which a writer thread fills during a recording, so they
 * wait for it or flush it before they compare.
 */
#include "audio/journal.h"
#include "audio/level.h"
#include "audio/recorder.h"
#include "audio/wav.h"
#include "fake_input.h"
#include "support/temp_dir.h"
#include "test_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

namespace dorlix {
namespace {

using test::block_ids;
using test::FakeInput;
using test::numbered_block;

constexpr std::size_t BLOCK = 320;  // 10 ms at 16000 Hz

// Half open: range(3, 5) is {3, 4}. `last` must not be below `first`, or the cast would ask for a
// huge vector.
std::vector<int> range(int first, int last) {
  std::vector<int> ids(static_cast<std::size_t>(last - first));
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// Numbers run from `first` up to but not including `last`, matching range(), and have to fit in 16
// bits to be read back unchanged.
void feed(Recorder& rec, int first, int last, std::size_t bytes = BLOCK) {
  for (int id = first; id < last; ++id) {
    const std::string block = numbered_block(static_cast<std::uint16_t>(id), bytes);
    rec.on_block(block.data(), block.size());
  }
}

// Looks through the kernel's list of this process's threads. Each name there ends with a newline,
// which has to go before the comparison.
bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = test::read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

TEST(Recorder, PrerollLimitIsWholeBytesOfTheConfiguredTime) {
  struct Case {
    int rate, preroll_ms;
    // Rate * 2 bytes * milliseconds / 1000, rounded down: 22050 * 2 * 333 / 1000 = 14685.3 gives
    // 14685. The limit may therefore be odd; it is a bound on bytes, not a number of samples.
    std::size_t expected;
  } cases[] = {{16000, 300, 9600}, {44100, 300, 26460}, {22050, 333, 14685}, {16000, 0, 0}};
  for (const auto& c : cases) {
    Recorder rec(c.rate, false, 30, c.preroll_ms, FakeInput().opener());
    EXPECT_EQ(rec.preroll_bytes_max, c.expected) << c.rate << " Hz, " << c.preroll_ms << " ms";
  }
}

// A block's loudness is its level over 3000, clipped at 1 and raised to 0.6. Rising, the level
// moves 60% of the way there: from 0.6 towards 1 it reaches 0.84. Falling, it moves only 20%: from
// 0.9 towards 0.66 it reaches about 0.85.
TEST(Recorder, LevelRisesFastAndFallsSlowly) {
  const std::string full = test::Signal().level(3000, 160).pcm();
  const std::string loud = test::Signal().level(32000, 160).pcm();
  const std::string half = test::Signal().level(1500, 160).pcm();
  const std::string silent(BLOCK, '\0');
  struct Case {
    double from;
    std::string block;
    double expected;
  } cases[] = {
      {0.0, full, 0.6},
      {0.6, full, 0.84},
      {0.0, loud, 0.6},  // clipped at 1.0
      {0.0, half, 0.6 * std::pow(0.5, 0.6)},
      {0.5, silent, 0.4},  // falls by a fifth
      {0.9, half, 0.8 * 0.9 + 0.2 * std::pow(0.5, 0.6)},
      {0.7, "", 0.7},   // no samples: unchanged
      {0.7, "x", 0.7},  // half a sample is no sample
  };
  for (const auto& c : cases) EXPECT_NEAR(next_level(c.from, c.block), c.expected, 1e-9) << "from " << c.from;

  FakeInput device;
  Recorder rec(16000, true, 30, 300, device.opener());
  // The same two steps through the recorder, 0 to 0.6 to 0.84, show that it carries the level from
  // block to block.
  rec.on_block(full.data(), full.size());
  rec.on_block(full.data(), full.size());
  EXPECT_NEAR(rec.level(), 0.84, 1e-9);
}

TEST(Recorder, PrerollHoldsOnlyTheLastWholeBlocksThatFit) {
  struct Case {
    std::size_t block_bytes;
    int fed;
    int kept;
  } cases[] = {{320, 100, 30}, {320, 10, 10}, {1000, 20, 9}, {9600, 3, 1}, {9602, 3, 0}};
  // The limit is 9600 bytes here. Blocks of 1000 fit nine times, since a tenth would pass it and
  // blocks are not split. One block of 9600 just fits, and one of 9602 never does, which leaves
  // the pre-roll empty.
  for (const auto& c : cases) {
    FakeInput device;
    Recorder rec(16000, true, 30, 300, device.opener());
    rec.ensure_open();
    feed(rec, 0, c.fed, c.block_bytes);
    EXPECT_LE(rec.preroll_bytes(), rec.preroll_bytes_max);
    // Starting and stopping with no block in between returns the pre-roll alone.
    rec.start();
    const std::string pcm = rec.stop();
    EXPECT_EQ(pcm.size(), c.kept * c.block_bytes) << c.block_bytes << " x " << c.fed;
    // The oldest blocks are the ones dropped: of 100 blocks of 320 bytes, numbers 70 to 99 remain.
    EXPECT_EQ(block_ids(pcm, c.block_bytes), range(c.fed - c.kept, c.fed)) << c.block_bytes << " x " << c.fed;
  }
}

TEST(Recorder, RecordingIsPrerollThenCapturedBlocksAndLaterBlocksFeedTheNextPreroll) {
  FakeInput device;
  Recorder rec(16000, true, 30, 300, device.opener());
  rec.start();  // opens the stream: nothing heard yet
  EXPECT_TRUE(rec.capturing());
  feed(rec, 0, 3);
  EXPECT_EQ(block_ids(rec.stop(), BLOCK), range(0, 3));
  EXPECT_FALSE(rec.capturing());

  // Heard between two recordings, these five blocks become the head of the second one, which
  // therefore begins at 3 and not at 8.
  feed(rec, 3, 8);
  rec.start();
  feed(rec, 8, 50);  // far more than a pre-roll: capturing has no limit
  EXPECT_EQ(block_ids(rec.stop(), BLOCK), range(3, 50));
  // One open for two recordings: an always-on stream is not reopened by the second start.
  EXPECT_EQ(device.opens, 1);
  EXPECT_EQ(device.closes, 0);
}

// The audio thread keeps delivering while recordings start and stop: every recording must be
// an unbroken run of blocks, and no block may appear in two recordings.
TEST(Recorder, HandOverBetweenPrerollAndCaptureLosesAndDoublesNoBlock) {
  FakeInput device;
  Recorder rec(16000, true, 30, 300, device.opener());
  // Opened before the audio thread exists, so its first blocks already have a stream to belong to.
  rec.ensure_open();
  std::atomic<bool> done{false};
  // Twenty times faster than a real microphone, yet slow enough that the two seconds the
  // incoming queue holds outlast any pause of a loaded test machine.
  std::thread audio([&] {
    // Ends after 3000 blocks, or earlier once the loop below has found a failure. The numbers stay
    // under 65536, so none repeats.
    for (int id = 0; id < 3000 && !done; ++id) {
      const std::string block = numbered_block(static_cast<std::uint16_t>(id), BLOCK);
      rec.on_block(block.data(), block.size());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    done = true;
  });
  // Below the first block number, so a recording that begins with block 0 is not taken for a
  // repeat.
  int previous_last = -1;
  int recordings = 0;
  // Kept as text rather than asserted on the spot: leaving the test with the thread still joinable
  // would end the whole process.
  std::string failure;
  while (!done && failure.empty()) {
    rec.start();
    std::this_thread::sleep_for(std::chrono::microseconds(3000));
    const std::vector<int> ids = block_ids(rec.stop(), BLOCK);
    if (ids.empty()) continue;
    ++recordings;
    // Block numbers only grow, so a first number at or below the previous recording's last one
    // means that a block was handed out twice.
    if (ids.front() <= previous_last) failure = "block in two recordings";
    if (ids != range(ids.front(), ids.back() + 1)) failure = "gap inside recording " + std::to_string(recordings);
    previous_last = ids.back();
  }
  done = true;
  audio.join();
  EXPECT_EQ(failure, "");
  // Without this the test would also pass if hardly any recording had held a block.
  EXPECT_GT(recordings, 10);
}

TEST(Recorder, AlwaysOnKeepsTheStreamAndRunsTheIdleCloserOtherwiseOpensPerRecording) {
  struct Case {
    bool always_on;
    int opens, closes;
    // Always on, the five blocks fed between the recordings come first, then the two captured
    // ones. Otherwise the stream is closed in that gap and only the two remain.
    std::size_t second_recording_blocks;
  } cases[] = {{true, 1, 0, 5 + 2}, {false, 2, 2, 2}};
  for (const auto& c : cases) {
    FakeInput device;
    {
      // The recorder lives in an inner scope so that its destructor has run, and with it the idle
      // thread has ended, before the last check.
      Recorder rec(16000, c.always_on, 30, 300, device.opener());
      // The thread names itself once it runs.
      for (int i = 0; i < 100 && c.always_on && !thread_named("mic-idle"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(thread_named("mic-idle"), c.always_on);
      rec.start();
      feed(rec, 0, 2);
      rec.stop();
      EXPECT_EQ(rec.is_open(), c.always_on);
      if (rec.is_open()) feed(rec, 2, 7);  // a closed device delivers nothing
      rec.start();
      feed(rec, 7, 9);
      EXPECT_EQ(block_ids(rec.stop(), BLOCK).size(), c.second_recording_blocks) << c.always_on;
      EXPECT_EQ(device.opens, c.opens);
      // Counted while the recorder still exists, so a close made by its destructor does not show
      // up here.
      EXPECT_EQ(device.closes, c.closes);
    }
    EXPECT_FALSE(thread_named("mic-idle"));
  }
}

TEST(Recorder, IdleCloserClosesOnlyAStreamUnusedForLongerThanTheLimit) {
  FakeInput device;
  Recorder rec(16000, true, 30, 300, device.opener());
  rec.ensure_open();
  // The caller passes the time in, so the 30 second limit is tested without waiting.
  EXPECT_FALSE(rec.close_if_idle(wall_clock_s() + 1000)) << "never used: stays open";

  rec.start();
  EXPECT_FALSE(rec.close_if_idle(wall_clock_s() + 1000)) << "capturing: stays open";
  rec.stop();
  // Read after the stop, so it is not earlier than the last use: 29 seconds on is still within the
  // limit, 31 is past it.
  const double stopped = wall_clock_s();
  EXPECT_FALSE(rec.close_if_idle(stopped + 29));
  EXPECT_TRUE(rec.is_open());
  // Fills the pre-roll, so that its being empty after the close shows it was thrown away with the
  // stream.
  feed(rec, 0, 5);
  EXPECT_TRUE(rec.close_if_idle(stopped + 31));
  EXPECT_FALSE(rec.is_open());
  EXPECT_EQ(rec.preroll_bytes(), 0u);

  // The recording after an idle close reopens the stream and has no pre-roll.
  rec.start();
  feed(rec, 5, 7);
  EXPECT_EQ(block_ids(rec.stop(), BLOCK), range(5, 7));
  EXPECT_EQ(device.opens, 2);
}

TEST(Recorder, DeadDeviceFailsTheStartAndARecoveredDeviceWorksAgain) {
  FakeInput device;
  device.fail_open = true;
  Recorder rec(16000, true, 30, 300, device.opener());
  EXPECT_THROW(rec.start(), AudioDeviceError);
  EXPECT_FALSE(rec.capturing());
  EXPECT_FALSE(rec.is_open());
  // No recording was begun, so stop() returns an empty text instead of throwing.
  EXPECT_EQ(rec.stop(), "");

  device.fail_open = false;
  // The same recorder tries the device afresh, so an earlier failure does not stick.
  rec.start();
  feed(rec, 0, 2);
  EXPECT_EQ(block_ids(rec.stop(), BLOCK), range(0, 2));

  // The device throws on close. The recorder must swallow that and drop the stream, or it would
  // count as open forever.
  device.fail_close = true;
  EXPECT_NO_THROW(rec.close_stream());
  EXPECT_FALSE(rec.is_open()) << "a failed close still forgets the stream";
}

TEST(Recorder, AbortCaptureDropsTheRecordingAndFreesTheRecorder) {
  FakeInput device;
  Recorder rec(16000, true, 30, 300, device.opener());
  rec.start();
  feed(rec, 0, 3);
  rec.abort_capture();
  rec.close_stream();
  EXPECT_FALSE(rec.capturing());
  EXPECT_FALSE(rec.is_open());
  EXPECT_EQ(rec.stop(), "");
  rec.start();
  feed(rec, 3, 4);
  // Only block 3 comes back: the three blocks of the aborted recording are neither returned later
  // nor kept as pre-roll.
  EXPECT_EQ(block_ids(rec.stop(), BLOCK), range(3, 4));
}

TEST(Recorder, JournalHoldsTheCapturedBlocksAndIsDeletedAfterANormalEnd) {
  test::TempDir dir;
  const auto journal = dir / "2024-05-01_10-20-30_123.pcm.part";
  FakeInput device;
  Recorder rec(16000, true, 30, 300, device.opener());
  rec.ensure_open();
  feed(rec, 0, 4);
  rec.start(journal);
  EXPECT_EQ(test::read_file(journal_meta_path(journal)), "{\"sample_rate\": 16000}");
  EXPECT_TRUE(std::filesystem::exists(journal)) << "made at the start (the writer may have the pre-roll in already)";

  feed(rec, 4, 10);
  // Flushing by hand makes the comparison below independent of how far the writer thread has come.
  rec.flush_journal();
  EXPECT_EQ(block_ids(test::read_file(journal), BLOCK), range(0, 10)) << "pre-roll first";
  feed(rec, 10, 12);
  rec.flush_journal();
  rec.flush_journal();
  EXPECT_EQ(block_ids(test::read_file(journal), BLOCK), range(0, 12)) << "no block written twice";

  feed(rec, 12, 13);
  const std::string pcm = rec.stop();
  EXPECT_EQ(block_ids(pcm, BLOCK), range(0, 13));
  // These blocks arrive after the stop and belong to the next pre-roll, so they must not reach the
  // finished recording's journal.
  feed(rec, 13, 20);
  rec.flush_journal();
  // The writer may or may not have taken the last block before the stop; nothing after it.
  const std::vector<int> on_disk = block_ids(test::read_file(journal), BLOCK);
  EXPECT_TRUE(on_disk == range(0, 12) || on_disk == range(0, 13)) << "no write after stop: " << on_disk.size();

  rec.discard_journal();
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_FALSE(std::filesystem::exists(journal_meta_path(journal)));
}

// Descriptors of this process open on `path`.
int open_descriptors(const std::filesystem::path& path) {
  // Each entry in /proc/self/fd is a link to the open file's resolved path, so `path` must be free
  // of links itself. Entries can vanish while they are being listed, hence the calls that report
  // an error instead of throwing.
  int count = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == path) ++count;
  }
  return count;
}

template <class Pred>
bool eventually(Pred pred) {
  // Generous: a loaded machine with sanitizers may starve the writer for a while.
  for (int i = 0; i < 1000; ++i) {
    // Tried every 10 ms for about 10 seconds, then once more, so a condition met during the last
    // pause still counts.
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// No flush by hand and no stop: the writer thread alone takes each block to the file, which it
// holds open until the recording ends however it ends.
TEST(Recorder, JournalGetsEveryBlockAsItArrivesAndIsClosedAtTheEnd) {
  enum class End { stop, force_stop, abort_capture };
  struct Case {
    const char* name;
    End end;
  } cases[] = {{"stop", End::stop}, {"force_stop", End::force_stop}, {"abort_capture", End::abort_capture}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Made canonical because open_descriptors compares it with paths that the kernel has already
    // resolved.
    const auto journal = std::filesystem::canonical(dir.path()) / "2024-05-01_10-20-30_123.pcm.part";
    FakeInput device;
    Recorder rec(16000, true, 30, 300, device.opener());
    rec.ensure_open();
    feed(rec, 0, 3);
    rec.start(journal);
    // From a thread of its own, as the audio layer calls it.
    std::thread audio([&] { feed(rec, 3, 40); });
    // Joined before the checks, so all 40 blocks are handed over and the later feed from this
    // thread cannot mix with them.
    audio.join();
    EXPECT_TRUE(eventually([&] { return test::read_file(journal).size() == 40 * BLOCK; }))
        << test::read_file(journal).size() << " bytes";
    EXPECT_EQ(block_ids(test::read_file(journal), BLOCK), range(0, 40)) << "pre-roll first, in order, once";
    EXPECT_EQ(open_descriptors(journal), 1) << "held open, not opened per write";

    feed(rec, 40, 45);
    // These five blocks may still be on their way to the file when the recording ends, which is
    // where the three endings differ.
    switch (c.end) {
      case End::stop: EXPECT_EQ(block_ids(rec.stop(), BLOCK), range(0, 45)); break;
      case End::force_stop: rec.force_stop(); break;
      case End::abort_capture: rec.abort_capture(); break;
    }
    // Waited for, since the file need not be closed yet when the ending call returns.
    EXPECT_TRUE(eventually([&] { return open_descriptors(journal) == 0; })) << "synced and closed";
    // Only a forced stop is held to having all 45 blocks in the file. After a normal stop the
    // caller has the audio in memory, and an aborted one is thrown away.
    if (c.end == End::force_stop) {
      EXPECT_EQ(block_ids(test::read_file(journal), BLOCK), range(0, 45)) << "forced: everything heard is on disk";
    }
    rec.discard_journal();
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
}

// What a kill in the middle of a write leaves: the recorder's own journal, cut inside a sample.
TEST(Recorder, JournalCutInsideASampleRecoversEveryWholeSampleBeforeTheCut) {
  test::TempDir dir;
  const auto journal = dir / "2024-05-01_10-20-30_123.pcm.part";
  FakeInput device;
  Recorder rec(16000, true, 30, 300, device.opener());
  rec.start(journal);
  feed(rec, 0, 100);
  // A forced stop brings everything to the file first, so the full 32000 bytes are there to be
  // cut.
  rec.force_stop();
  const std::string written = test::read_file(journal);
  ASSERT_EQ(written.size(), 100 * BLOCK);
  // 61 * 320 + 7 = 19527 bytes. The last one is half a sample, so 19526 bytes or 9763 samples
  // survive, about 0.61 s and thus above the 0.4 s minimum.
  const std::size_t cut = 61 * BLOCK + 7;
  std::filesystem::resize_file(journal, cut);

  const auto recovered = recover_orphan_recordings(dir.path(), 0.4);

  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(parse_wav(test::read_file(recovered[0].wav_path)).pcm, written.substr(0, cut - 1));
  EXPECT_NEAR(recovered[0].seconds, (cut - 1) / 2 / 16000.0, 1e-9);
  EXPECT_FALSE(std::filesystem::exists(journal));
  rec.stop();
}

TEST(Recorder, JournalThatCannotBeCreatedLeavesAPlainRecording) {
  test::TempDir dir;
  const auto journal = dir / "missing-folder" / "x.pcm.part";
  FakeInput device;
  Recorder rec(16000, true, 30, 300, device.opener());
  // The journal is only a safety copy, so failing to create it must not keep the recording from
  // starting.
  rec.start(journal);
  EXPECT_TRUE(rec.capturing());
  feed(rec, 0, 3);
  // Flushing here, and discarding below, must also cope with a recording that has no journal.
  rec.flush_journal();
  EXPECT_EQ(block_ids(rec.stop(), BLOCK), range(0, 3));
  EXPECT_FALSE(std::filesystem::exists(journal));
  rec.discard_journal();
}

TEST(Recorder, JournalDeletedByOthersIsNotWrittenAgain) {
  test::TempDir dir;
  const auto journal = dir / "x.pcm.part";
  FakeInput device;
  Recorder rec(16000, true, 30, 300, device.opener());
  rec.start(journal);
  // Removed while the recording runs. The flush further down must not bring the name back, and the
  // audio held in memory is unaffected.
  std::filesystem::remove(journal);
  feed(rec, 0, 3);
  rec.flush_journal();
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(block_ids(rec.stop(), BLOCK), range(0, 3)) << "the recording itself is whole";
}

TEST(Recorder, ToWavWrapsThePcmAtTheRecorderRate) {
  FakeInput device;
  // A rate other than 16000 shows that the header takes it from the recorder and not from a
  // constant. No stream is opened for this.
  Recorder rec(22050, false, 30, 300, device.opener());
  const std::string pcm = numbered_block(7, 2000);
  const std::string wav = rec.to_wav(pcm);
  const WavView view = parse_wav(wav);
  EXPECT_EQ(wav.size(), WAV_HEADER_BYTES + pcm.size());
  EXPECT_EQ(view.info.rate, 22050);
  EXPECT_EQ(view.info.channels, 1);
  EXPECT_EQ(view.info.sample_width, 2);
  EXPECT_EQ(view.pcm, pcm);
}

}  // namespace
}  // namespace dorlix
