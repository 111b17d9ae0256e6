// The spool a capture records into, and the microphone capture over a device the test drives.
#include "meeting/spool_writer.h"

#include "audio/journal.h"
#include "capture_doubles.h"
#include "meeting/mic_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace dorlix {
namespace {

// Every sample of a block carries the same id, so a block can be told apart from its neighbours in
// the file. At 16000 Hz, 320 samples are 640 bytes or 20 ms.
std::vector<std::int16_t> numbered(std::size_t samples, std::int16_t id) {
  return std::vector<std::int16_t>(samples, id);
}

TEST(SpoolWriter, KeepsBlocksWholeAndSaysWhatItCouldNotKeep) {
  struct Case {
    const char* name;
    double queue_seconds;  // at 16000 Hz: 0.1 s holds five 640-byte blocks
    int blocks_pushed;
    std::size_t expected_blocks;
    int expected_refused;
  };
  const Case cases[] = {
      {"everything fits", 8.0, 10, 10, 0},
      {"a full queue refuses and counts", 0.1, 10, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ConsoleLines console;
    SpoolOptions options;
    options.queue_seconds = c.queue_seconds;
    options.write_interval_s = 3600;  // nothing is written before close
    options.console = console.sink();
    // Nothing here creates the directory "sub", so the spool has to make it before the journal can
    // exist.
    SpoolWriter spool(dir / "sub" / "m.mic.pcm.part", "pcm-spool-mic", options);
    spool.open(16000);
    // Read before the first push: the sample rate is on disk as soon as the spool is open.
    EXPECT_EQ(test::read_file(journal_meta_path(spool.path())), "{\"sample_rate\": 16000}");
    std::string expected;
    for (int k = 0; k < c.blocks_pushed; ++k) {
      const auto block = numbered(320, static_cast<std::int16_t>(k + 1));
      spool.push(block);
      // A full queue turns away the newest block and keeps what it already holds, so in the second
      // case the file is blocks 1 to 5 and blocks 6 to 10 are the refused ones.
      if (static_cast<std::size_t>(k) < c.expected_blocks)
        expected.append(reinterpret_cast<const char*>(block.data()), block.size() * 2);
    }
    // With an hour between writes, it is close that puts the queue on disk, so the file and the
    // counters are compared only after it.
    spool.close();
    EXPECT_EQ(test::read_file(spool.path()), expected);
    EXPECT_EQ(spool.refused_blocks(), static_cast<std::uint64_t>(c.expected_refused));
    // Each refused block is 320 / 16000 = 0.02 s, so five of them make 0.1 s.
    EXPECT_DOUBLE_EQ(spool.lost_seconds(), c.expected_refused * 0.02);
    if (c.expected_refused > 0) {
      EXPECT_EQ(console.lines(), std::vector<std::string>{"[-] Запис на диск не встигав (m.mic.pcm.part): пропущено 5 "
                                                          "блок(ів), ≈0.1 с аудіо"});
    } else {
      EXPECT_TRUE(console.lines().empty());
    }
  }
}

TEST(SpoolWriter, SilenceFillsAGapAtItsPlaceAmongTheBlocks) {
  struct Case {
    const char* name;
    bool written_between;  // the writer has caught up before the gap and before the next block
  };
  for (const Case c : {Case{"all at close", false}, Case{"writer running", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    SpoolOptions options;
    // At 3600 s blocks and silence wait together in the queue until close; at 5 ms the queue is
    // emptied between pushes. The silence must land in the same place both ways.
    options.write_interval_s = c.written_between ? 0.005 : 3600;
    SpoolWriter spool(dir / "m.mic.pcm.part", "pcm-spool-mic", options);
    spool.open(16000);
    // Waits up to about two seconds for the writer, and does nothing in the case that writes only
    // at close. The ASSERT leaves just this lambda: a timeout fails the test, but the pushes after
    // it still run.
    const auto caught_up = [&](std::uint64_t bytes) {
      if (!c.written_between) return;
      for (int i = 0; i < 1000 && spool.written_bytes() < bytes; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_EQ(spool.written_bytes(), bytes);
    };
    const auto a = numbered(320, 1), b = numbered(160, 2);
    spool.push(a);
    caught_up(640);
    // The length is in samples, not bytes: 1000 samples add 2000 bytes to the 640 already written,
    // hence 2640 below.
    spool.push_silence(1000);
    caught_up(2640);
    spool.push(b);
    // No block follows this silence, so close has to write it out by itself.
    spool.push_silence(3);  // the device went away again before the stop
    spool.close();

    std::vector<std::int16_t> expected = a;
    expected.resize(expected.size() + 1000, 0);
    expected.insert(expected.end(), b.begin(), b.end());
    expected.resize(expected.size() + 3, 0);
    const std::string file = test::read_file(spool.path());
    // Expected are 320 + 1000 + 160 + 3 = 1483 samples, 2966 bytes. The size is asserted first
    // because memcmp reads as many bytes as the file has from both buffers.
    ASSERT_EQ(file.size(), expected.size() * 2);
    EXPECT_EQ(std::memcmp(file.data(), expected.data(), file.size()), 0);
    // Silence that was asked for is not lost audio.
    EXPECT_EQ(spool.lost_seconds(), 0.0);
  }
}

TEST(SpoolWriter, FailedWriteIsSaidOnceCountedAndRecordingGoesOn) {
  test::TempDir dir;
  test::ConsoleLines console, notices;
  SpoolOptions options;
  options.write_interval_s = 0.01;
  options.console = console.sink();
  options.notice = notices.sink();
  SpoolWriter spool(dir / "m.mic.pcm.part", "pcm-spool-mic", options);
  spool.open(16000);
  std::filesystem::remove(spool.path());  // the journal is never made again behind the user's back
  const auto block = numbered(320, 7);
  for (int k = 0; k < 5; ++k) {
    spool.push(block);
    // Three times the write interval, so the blocks tend to fail in separate writes. One message
    // for several failures is what the counts below check.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  spool.close();
  EXPECT_EQ(console.count_starting("[!] Не вдалося дописати запис на диск (m.mic.pcm.part)"), 1);
  EXPECT_EQ(notices.count_starting("Не вдалося дописати запис зустрічі на диск"), 1);
  EXPECT_FALSE(std::filesystem::exists(spool.path()));
  // All five blocks are counted as lost, 0.02 s each, though the failure was announced once.
  EXPECT_DOUBLE_EQ(spool.lost_seconds(), 5 * 0.02);
}

// A small tmpfs of the test's own, to fill the disk for real; tests run as root.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& at, const char* size) : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    // errno is turned into text at once, before another call can overwrite it.
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    // A lazy unmount detaches the mount point even while a file on it is still open.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

TEST(SpoolWriter, FullDiskIsWarnedOfAheadAndEveryMissingSampleIsCounted) {
  test::TempDir dir;
  // Declared after dir and before the spool, so on the way out the spool goes first, then the
  // mount, and the directory under it last.
  SmallDisk disk(dir / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  // Leaves about half a megabyte free: below the margin from the start.
  test::write_file(dir / "disk" / "filler", std::string(1536 * 1024, 'x'));
  test::ConsoleLines console, notices;
  SpoolOptions options;
  options.queue_seconds = 120;  // the queue keeps everything: only the disk may lose audio
  options.write_interval_s = 0.005;
  options.space_check_s = 0;
  // The margin is 1 MiB, while the 2 MiB disk less the 1.5 MiB filler leaves about 0.5 MiB, so the
  // warning is due before any write fails.
  options.low_space_bytes = 1 << 20;
  options.console = console.sink();
  options.notice = notices.sink();
  SpoolWriter spool(dir / "disk" / "m.system.pcm.part", "pcm-spool-sys", options);
  spool.open(16000);

  const auto block = numbered(16000, 5);  // one second, 32000 bytes
  std::uint64_t pushed_bytes = 0;
  const auto push_seconds = [&](int seconds) {
    for (int k = 0; k < seconds; ++k) {
      spool.push(block);
      pushed_bytes += block.size() * 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // 32 blocks of 32000 bytes are 1,024,000 bytes against roughly 524,000 free.
  push_seconds(32);  // twice what fits
  // The writer runs on its own time, so the first loss is awaited for up to about 2.5 seconds.
  for (int i = 0; i < 500 && spool.lost_seconds() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(spool.lost_seconds(), 0.0) << "the disk filled up";
  // Room again: the same spool goes on.
  std::filesystem::remove(dir / "disk" / "filler");
  const std::uint64_t before_room = spool.written_bytes();
  push_seconds(8);
  spool.close();

  const std::uint64_t file_bytes = std::filesystem::file_size(spool.path());
  EXPECT_EQ(file_bytes, spool.written_bytes());
  // The eight new blocks, 256,000 bytes, fit easily into the 1.5 MiB the filler gave back. Older
  // blocks still queued may be written too, so this is a lower bound.
  EXPECT_GE(file_bytes, before_room + 8 * 32000) << "writing resumed once there was room";
  EXPECT_EQ(spool.refused_blocks(), 0u);
  // Lost seconds turned back into bytes plus the bytes in the file must give the 40 pushed blocks,
  // 1,280,000 bytes. A write that got only partly through has to be split exactly between the two.
  EXPECT_DOUBLE_EQ(spool.lost_seconds() * 16000 * 2 + static_cast<double>(file_bytes),
                   static_cast<double>(pushed_bytes))
      << "every sample is either in the file or counted as lost";
  EXPECT_EQ(console.count_starting("[!] На диску лишилося "), 1);
  // Once per run of failures; a nearly full disk may take a small write between two runs.
  EXPECT_GE(console.count_starting("[!] Не вдалося дописати запис на диск (m.system.pcm.part)"), 1);
  const auto told = notices.lines();
  // The user is told of each trouble once, even if the console reports several runs of failures.
  // The size is asserted because both entries are indexed below.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].rfind("На диску лишилося ", 0), 0u) << told[0];
  EXPECT_NE(told[0].find(" МБ — запис зустрічі йде, доки є місце."), std::string::npos) << told[0];
  EXPECT_EQ(told[1].rfind("Не вдалося дописати запис зустрічі на диск", 0), 0u) << told[1];
}

// A microphone without a device: opening it hands the capture's callback to the test, which then
// delivers blocks by calling on_block itself. Streams keep a reference to this object, so it must
// outlive the capture.
class FakeMic {
 public:
  bool fail_open = false;
  BlockCallback on_block;
  int closes = 0;

  StreamOpener opener() {
    return [this](int rate, BlockCallback fn) -> std::unique_ptr<InputStream> {
      EXPECT_EQ(rate, 16000);
      // Thrown before the callback is stored, so a failed open leaves on_block unset.
      if (fail_open) throw AudioDeviceError("Не вдалося відкрити мікрофон: пристрій зник");
      on_block = std::move(fn);
      return std::make_unique<Stream>(*this);
    };
  }

 private:
  struct Stream : InputStream {
    explicit Stream(FakeMic& m) : mic(m) {}
    void close() override { ++mic.closes; }
    FakeMic& mic;
  };
};

TEST(MicCapture, BlocksGoToSinkAndSpoolUntilStopped) {
  test::TempDir dir;
  FakeMic mic;
  test::RecordingSink sink(16000);
  MicCapture capture(sink, 16000, dir / "m.mic.pcm.part", mic.opener());
  // Opens the fake stream and so fills mic.on_block, which the calls below depend on.
  capture.start();
  const auto block = numbered(320, 42);
  char odd[641];
  std::memcpy(odd, block.data(), 640);
  mic.on_block(odd, 641);    // a stray byte is not a sample
  // Bytes 1 and 2 of the buffer are 00 2A, the halves of two neighbouring samples of 42. They form
  // one sample of their own and must arrive unchanged.
  mic.on_block(odd + 1, 2);  // an odd address
  mic.on_block(odd, 0);
  capture.stop();
  // A second stop must not close the stream again.
  capture.stop();
  EXPECT_EQ(mic.closes, 1);

  const auto blocks = sink.blocks();
  // Three deliveries give two blocks: the empty one reaches neither the sink nor the spool.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], block);
  const std::string spooled = test::read_file(capture.spool_path());
  // 640 bytes from the first delivery, without its stray byte, and 2 from the second.
  ASSERT_EQ(spooled.size(), 642u);
  EXPECT_EQ(spooled.substr(0, 640), std::string(odd, 640));
  EXPECT_EQ(read_journal_rate(capture.spool_path()), 16000);
}

TEST(MicCapture, MicrophoneThatWillNotOpenRaisesAndLeavesNoSpool) {
  test::TempDir dir;
  FakeMic mic;
  mic.fail_open = true;
  test::RecordingSink sink(16000);
  MicCapture capture(sink, 16000, dir / "m.mic.pcm.part", mic.opener());
  // The error reaches the caller of start, and neither the journal nor its rate file may remain,
  // as nothing was recorded.
  EXPECT_THROW(capture.start(), AudioDeviceError);
  EXPECT_FALSE(std::filesystem::exists(capture.spool_path()));
  EXPECT_FALSE(std::filesystem::exists(journal_meta_path(capture.spool_path())));
}

}  // namespace
}  // namespace dorlix
