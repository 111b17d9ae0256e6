// The spool a capture records into, and the microphone capture over a device the test drives.
#include "meeting/spool_writer.h"

#include "audio/journal.h"
#include "capture_doubles.h"
#include "meeting/mic_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace dorlix {
namespace {

std::vector<std::int16_t> numbered(std::size_t samples, std::int16_t id) { return std::vector<std::int16_t>(samples, id); }

TEST(SpoolWriter, KeepsBlocksWholeAndSaysWhatItCouldNotKeep) {
  struct Case {
    const char* name;
    double queue_seconds;       // at 16000 Hz: 0.1 s holds five 640-byte blocks
    std::uint64_t max_bytes;
    int blocks_pushed;
    std::size_t expected_blocks;
    int expected_refused;
  };
  const Case cases[] = {
      {"everything fits", 8.0, 0, 10, 10, 0},
      {"a full queue refuses and counts", 0.1, 0, 10, 5, 5},
      {"a block is kept while the spool holds less than the cap", 8.0, 1000, 10, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ConsoleLines console;
    SpoolOptions options;
    options.queue_seconds = c.queue_seconds;
    options.write_interval_s = 3600;  // nothing is written before close
    options.max_bytes = c.max_bytes;
    options.console = console.sink();
    SpoolWriter spool(dir / "sub" / "m.mic.pcm.part", "pcm-spool-mic", options);
    spool.open(16000);
    EXPECT_EQ(test::read_file(journal_meta_path(spool.path())), "{\"sample_rate\": 16000}");
    std::string expected;
    for (int k = 0; k < c.blocks_pushed; ++k) {
      const auto block = numbered(320, static_cast<std::int16_t>(k + 1));
      spool.push(block);
      if (static_cast<std::size_t>(k) < c.expected_blocks)
        expected.append(reinterpret_cast<const char*>(block.data()), block.size() * 2);
    }
    spool.close();
    EXPECT_EQ(test::read_file(spool.path()), expected);
    EXPECT_EQ(spool.refused_blocks(), static_cast<std::uint64_t>(c.expected_refused));
    if (c.expected_refused > 0) {
      EXPECT_EQ(console.lines(), std::vector<std::string>{"[-] Запис на диск не встигав (m.mic.pcm.part): пропущено 5 "
                                                          "блок(ів), ≈0.1 с аудіо"});
    } else {
      EXPECT_TRUE(console.lines().empty());
    }
  }
}

TEST(SpoolWriter, FailedWriteIsSaidOnceAndRecordingGoesOn) {
  test::TempDir dir;
  test::ConsoleLines console;
  SpoolOptions options;
  options.write_interval_s = 0.01;
  options.console = console.sink();
  SpoolWriter spool(dir / "m.mic.pcm.part", "pcm-spool-mic", options);
  spool.open(16000);
  std::filesystem::remove(spool.path());  // the journal is never made again behind the user's back
  const auto block = numbered(320, 7);
  for (int k = 0; k < 5; ++k) {
    spool.push(block);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  spool.close();
  EXPECT_EQ(console.count_starting("[!] Не вдалося дописати запис на диск (m.mic.pcm.part)"), 1);
  EXPECT_FALSE(std::filesystem::exists(spool.path()));
}

class FakeMic {
 public:
  bool fail_open = false;
  BlockCallback on_block;
  int closes = 0;

  StreamOpener opener() {
    return [this](int rate, BlockCallback fn) -> std::unique_ptr<InputStream> {
      EXPECT_EQ(rate, 16000);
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
  capture.start();
  const auto block = numbered(320, 42);
  char odd[641];
  std::memcpy(odd, block.data(), 640);
  mic.on_block(odd, 641);  // a stray byte is not a sample
  mic.on_block(odd + 1, 2);  // an odd address
  mic.on_block(odd, 0);
  capture.stop();
  capture.stop();
  EXPECT_EQ(mic.closes, 1);

  const auto blocks = sink.blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], block);
  const std::string spooled = test::read_file(capture.spool_path());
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
  EXPECT_THROW(capture.start(), AudioDeviceError);
  EXPECT_FALSE(std::filesystem::exists(capture.spool_path()));
  EXPECT_FALSE(std::filesystem::exists(journal_meta_path(capture.spool_path())));
}

}  // namespace
}  // namespace dorlix
