/*
 * Checks what survives of a recording when the program dies: raw 16-bit PCM in a `.pcm.part`
 * journal, with its sample rate as JSON in a `.meta` companion beside it. The recovery tests lay
 * such files out in a fresh folder, run recover_orphan_recordings over it, then parse the WAV and
 * look at what is left on disk. The appender test follows the writing side instead, where
 * create_journal must come before JournalAppender. Two tests touch state of the whole process, the
 * file-size limit with its signal and the peak memory counter, so the order of their steps
 * matters.
 */
#include "audio/journal.h"
#include "audio/wav.h"
#include "support/temp_dir.h"
#include "test_signal.h"
#include "text/log_capture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/resource.h>

namespace dorlix {
namespace {

namespace fs = std::filesystem;

// No `meta` means no companion file at all, which recovery must tell apart from a companion with
// bad text: both fall back to 16000 Hz, but only the second is logged.
void write_journal(const test::TempDir& dir, const std::string& stamp, const std::string& pcm,
                   const std::optional<std::string>& meta) {
  test::write_file(dir / (stamp + ".pcm.part"), pcm);
  if (meta) test::write_file(dir / (stamp + ".pcm.part.meta"), *meta);
}

TEST(Journal, CompanionIsTheExactJsonText) {
  EXPECT_EQ(journal_meta_text(16000), "{\"sample_rate\": 16000}");
  EXPECT_EQ(journal_meta_text(16000).size(), 22u);
}

// A whole rate is taken even when written as 44100.0. Zero, negative, fractional, text and too
// large values (384001 is already too large) fall back to 16000 Hz with a warning, and the audio
// is kept in every case.
TEST(RecoverOrphanRecordings, TurnsEachJournalIntoAWavAtItsRate) {
  struct Case {
    std::string name;
    double seconds;  // of audio at the true rate
    int true_rate;
    std::optional<std::string> meta;
    int expected_rate;
    bool warned = false;
  } cases[] = {
      {"companion", 20.0, 16000, "{\"sample_rate\": 16000}", 16000},
      {"no companion", 2.0, 16000, std::nullopt, 16000},
      {"other rate", 1.5, 8000, "{\"sample_rate\": 8000}", 8000},
      {"a microphone's usual other rate", 1.5, 48000, "{\"sample_rate\": 48000}", 48000},
      {"whole rate written as a fraction", 1.5, 44100, "{\"sample_rate\": 44100.0}", 44100},
      {"broken companion", 2.0, 16000, "{\"sample_rate\": 160", 16000, true},
      {"companion without key", 2.0, 16000, "{}", 16000, true},
      {"zero rate", 2.0, 16000, "{\"sample_rate\": 0}", 16000, true},
      {"negative rate", 2.0, 16000, "{\"sample_rate\": -16000}", 16000, true},
      {"huge rate", 2.0, 16000, "{\"sample_rate\": 1000000000}", 16000, true},
      {"rate past the sound server's limit", 2.0, 16000, "{\"sample_rate\": 384001}", 16000, true},
      {"fractional rate", 2.0, 16000, "{\"sample_rate\": 16000.5}", 16000, true},
      {"text rate", 2.0, 16000, "{\"sample_rate\": \"fast\"}", 16000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string pcm = test::Signal(c.true_rate).seconds(1200, c.seconds).pcm();
    write_journal(dir, "2024-05-01_10-20-30_123", pcm, c.meta);
    // The capture has to be in place before the recovery runs, since the warning is logged during
    // it.
    test::LogCapture log(LOG_REC);

    const auto recovered = recover_orphan_recordings(dir.path());

    // Compared both ways, so a needless warning fails the case just as a missing one does.
    EXPECT_EQ(log.contains("2024-05-01_10-20-30_123.pcm.part: частота"), c.warned);

    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].wav_path, dir / "2024-05-01_10-20-30_123_recovered.wav");
    // Two bytes a sample and one channel: 640000 bytes at 16000 Hz are 320000 samples, so 20
    // seconds.
    EXPECT_NEAR(recovered[0].seconds, static_cast<double>(pcm.size()) / 2 / c.expected_rate, 1e-9);
    const std::string wav = test::read_file(recovered[0].wav_path);
    const WavView view = parse_wav(wav);
    EXPECT_EQ(view.info.rate, c.expected_rate);
    EXPECT_EQ(view.info.channels, 1);
    EXPECT_EQ(view.pcm, pcm);
    // Both files must be gone once the WAV exists, or the next start would find the same journal
    // again.
    EXPECT_FALSE(fs::exists(dir / "2024-05-01_10-20-30_123.pcm.part"));
    EXPECT_FALSE(fs::exists(dir / "2024-05-01_10-20-30_123.pcm.part.meta"));
  }
}

TEST(RecoverOrphanRecordings, ShortJournalsAreDeletedWithoutAWav) {
  test::TempDir dir;
  // One journal is too short for the default minimum and has a companion, the other is empty and
  // has none. The folder must end up empty, so the companion has to go along with its journal.
  write_journal(dir, "2024-05-01_10-00-00_000", test::Signal().seconds(900, 0.2).pcm(), "{\"sample_rate\": 16000}");
  write_journal(dir, "2024-05-01_10-00-01_000", "", std::nullopt);

  EXPECT_TRUE(recover_orphan_recordings(dir.path()).empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RecoverOrphanRecordings, HonoursTheMinimumAndReturnsOldestFirst) {
  test::TempDir dir;
  // Written newest first, so the expected order cannot come from the order of creation. With a
  // minimum of 0.4 s, the 0.5 s and 0.45 s journals are kept and the 0.3 s one is deleted.
  write_journal(dir, "2024-05-02_09-00-00_000", test::Signal().seconds(900, 0.5).pcm(), std::nullopt);
  write_journal(dir, "2024-05-01_09-00-00_000", test::Signal().seconds(900, 0.45).pcm(), std::nullopt);
  write_journal(dir, "2024-05-01_08-00-00_000", test::Signal().seconds(900, 0.3).pcm(), std::nullopt);

  const auto recovered = recover_orphan_recordings(dir.path(), 0.4);

  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_EQ(recovered[0].wav_path.filename(), "2024-05-01_09-00-00_000_recovered.wav");
  EXPECT_EQ(recovered[1].wav_path.filename(), "2024-05-02_09-00-00_000_recovered.wav");
  EXPECT_FALSE(fs::exists(dir / "2024-05-01_08-00-00_000.pcm.part"));
}

TEST(RecoverOrphanRecordings, TornLastSampleIsDropped) {
  test::TempDir dir;
  const std::string pcm = test::Signal().seconds(900, 1.0).pcm();
  // One extra byte makes the length odd. Keeping it would leave the WAV with a data size that is
  // no whole number of samples. The stamp `s` shows that the name need not be a date.
  write_journal(dir, "s", pcm + "\x01", std::nullopt);
  const auto recovered = recover_orphan_recordings(dir.path());
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(parse_wav(test::read_file(recovered[0].wav_path)).pcm, pcm);
}

// What a kill can leave besides a whole journal, converted with no minimum length.
TEST(RecoverOrphanRecordings, BrokenJournalsKeepEveryWholeSampleAndNothingElse) {
  // Half a second at 48000 Hz is 24000 samples, so 48000 bytes. With the absurd companion the same
  // bytes are read at 16000 Hz and last 48000 / 2 / 16000 = 1.5 s, which is why the length below
  // is worked out from the expected rate.
  const std::string pcm = test::Signal(48000).seconds(900, 0.5).pcm();
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> meta;
    std::optional<std::string> expected_pcm;  // none: deleted without a WAV
    int expected_rate;
  } cases[] = {
      {"empty", "", "{\"sample_rate\": 16000}", std::nullopt, 0},
      {"empty without companion", "", std::nullopt, std::nullopt, 0},
      {"half a sample", "\x05", "{\"sample_rate\": 16000}", std::nullopt, 0},
      {"cut inside the last sample", pcm + "\x05", "{\"sample_rate\": 48000}", pcm, 48000},
      {"cut inside a sample, absurd rate", pcm + "\x05", "{\"sample_rate\": -1}", pcm, 16000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    write_journal(dir, "2024-05-01_10-20-30_123", c.body, c.meta);

    // A minimum of zero switches the length rule off, so the cases deleted here are deleted
    // because they hold no whole sample.
    const auto recovered = recover_orphan_recordings(dir.path(), 0.0);

    if (!c.expected_pcm) {
      EXPECT_TRUE(recovered.empty());
      EXPECT_TRUE(fs::is_empty(dir.path())) << "journal and companion deleted";
      // Nothing was recovered, so the checks below, which read the first element, must not run.
      continue;
    }
    ASSERT_EQ(recovered.size(), 1u);
    const std::string wav = test::read_file(recovered[0].wav_path);
    const WavView view = parse_wav(wav);
    EXPECT_EQ(view.info.rate, c.expected_rate);
    EXPECT_EQ(view.pcm, *c.expected_pcm);
    EXPECT_NEAR(recovered[0].seconds, static_cast<double>(c.expected_pcm->size()) / 2 / c.expected_rate, 1e-9);
    EXPECT_FALSE(fs::exists(dir / "2024-05-01_10-20-30_123.pcm.part"));
  }
}

// A file-size limit makes the kernel take part of a write and refuse the rest, as a disk
// running full does.
TEST(JournalAppender, FailedWriteIsCutBackSoTheRetryDoublesNothing) {
  test::TempDir dir;
  const fs::path journal = dir / "j.pcm.part";
  // The appender opens an existing file and throws when there is none, so the journal has to be
  // made first.
  create_journal(journal, 16000);
  JournalAppender file(journal);
  const std::string first(1000, '\x01');
  const std::string second(1000, '\x02');
  // The second argument is the length the file should have before the write, which is also where a
  // failed write is cut back to.
  ASSERT_TRUE(file.append(first, 0));

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it leaves write() to fail with an error that the
  // appender can handle.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  // The file already holds 1000 bytes, so 500 of the next 1000 fit below the limit and the rest is
  // refused.
  tight.rlim_cur = 1500;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  // Results are only stored here and checked after the limit is lifted, because it holds for every
  // file this process writes, the test's own output included.
  const bool refused = !file.append(second, first.size());
  const auto size_after_failure = fs::file_size(journal);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(refused);
  EXPECT_EQ(size_after_failure, first.size()) << "the half-written part is cut off";
  // The retry uses the same offset, 1000. Had the 500 bytes stayed, the file would hold them
  // twice; cut back, it ends at exactly 2000 bytes.
  EXPECT_TRUE(file.append(second, first.size()));
  EXPECT_TRUE(file.sync());
  EXPECT_EQ(test::read_file(journal), first + second);

  file.close();
  EXPECT_FALSE(file.append(second, first.size() + second.size())) << "a closed journal takes nothing";
  fs::remove(journal);
  // Opening must not create the file, or a journal deleted on purpose would come back as an orphan
  // without a companion.
  EXPECT_THROW(JournalAppender{journal}, UserError) << "a deleted journal is not made again";
  EXPECT_FALSE(fs::exists(journal));
}

// Three journals, of which the first cannot be read and the second cannot get its WAV. Recovery
// must skip past both without throwing and still convert the third, the latest by name.
TEST(RecoverOrphanRecordings, JournalThatCannotBeConvertedStaysForTheNextStart) {
  test::TempDir dir;
  const std::string pcm = test::Signal().seconds(900, 2.0).pcm();
  // Unreadable: a folder where the journal should be.
  fs::create_directory(dir / "2024-05-01_10-00-00_000.pcm.part");
  // Unwritable result: a folder where the WAV should go.
  write_journal(dir, "2024-05-01_11-00-00_000", pcm, "{\"sample_rate\": 16000}");
  fs::create_directory(dir / "2024-05-01_11-00-00_000_recovered.wav");
  write_journal(dir, "2024-05-01_12-00-00_000", pcm, std::nullopt);

  const auto recovered = recover_orphan_recordings(dir.path());

  ASSERT_EQ(recovered.size(), 1u) << "the others do not stop the rest";
  EXPECT_EQ(recovered[0].wav_path.filename(), "2024-05-01_12-00-00_000_recovered.wav");
  EXPECT_TRUE(fs::is_directory(dir / "2024-05-01_10-00-00_000.pcm.part"));
  // The audio is still only in the journal, so it and its companion stay untouched, and no
  // half-made temporary WAV is left beside them.
  EXPECT_EQ(test::read_file(dir / "2024-05-01_11-00-00_000.pcm.part"), pcm);
  EXPECT_TRUE(fs::exists(dir / "2024-05-01_11-00-00_000.pcm.part.meta"));
  EXPECT_FALSE(fs::exists(dir / "2024-05-01_11-00-00_000_recovered.wav.tmp"));
}

// Resident-set sizes of this process in kB, from /proc/self/status.
long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line looks like `VmRSS:`, blanks, a number and `kB`. The offset skips the key and its
    // colon, and atol skips the blanks and stops at the unit.
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  // No such key. The caller asserts a size above zero, so this value cannot pass for a
  // measurement.
  return -1;
}

TEST(RecoverOrphanRecordings, LongJournalIsCopiedInPiecesNotReadWhole) {
  test::TempDir dir;
  // The peak resident size can be reset only where the kernel allows writing clear_refs.
  std::ofstream reset("/proc/self/clear_refs");
  if (!reset) GTEST_SKIP() << "cannot reset the peak resident size here";
  const fs::path journal = dir / "2024-05-01_10-00-00_000.pcm.part";
  // Sparse: 96 MiB of silence, an hour of speech-rate audio at 16000 Hz and some, with a marked
  // first and last sample and a torn last sample.
  const std::uintmax_t pcm_bytes = std::uintmax_t{96} << 20;
  {
    std::ofstream out(journal, std::ios::binary);
    out.write("\x11\x22", 2);
  }
  // Growing the file fills the gap with zeros without writing them. It stops two bytes short, so
  // the three bytes appended next make a last whole sample and one torn byte, `pcm_bytes` + 1 in
  // all.
  fs::resize_file(journal, pcm_bytes - 2);
  {
    std::ofstream out(journal, std::ios::binary | std::ios::app);
    out.write("\x33\x44\x55", 3);
  }
  // The flush makes the kernel see the write now. Left in the stream's buffer, the peak would
  // still include whatever earlier tests used.
  reset << "5" << std::flush;
  const long rss_before = status_kb("VmRSS");

  const auto recovered = recover_orphan_recordings(dir.path());

  const long peak = status_kb("VmHWM");
  ASSERT_GT(rss_before, 0);
  // 16 MiB of growth is allowed for a 96 MiB journal, so reading it whole would go far past the
  // bound.
  EXPECT_LT(peak - rss_before, 16 * 1024) << "kB above the resident size before the recovery";
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_NEAR(recovered[0].seconds, static_cast<double>(pcm_bytes) / 2 / 16000, 1e-9);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(fs::file_size(recovered[0].wav_path), WAV_HEADER_BYTES + pcm_bytes);
  std::ifstream wav(recovered[0].wav_path, std::ios::binary);
  std::string header(WAV_HEADER_BYTES + 2, '\0');
  wav.read(header.data(), static_cast<std::streamsize>(header.size()));
  EXPECT_EQ(header.substr(0, WAV_HEADER_BYTES), wav_header(pcm_bytes, 16000));
  EXPECT_EQ(header.substr(WAV_HEADER_BYTES), "\x11\x22");
  // Only the two ends are read back, which is enough to show that the copy starts and stops at the
  // right byte.
  wav.seekg(-2, std::ios::end);
  std::string tail(2, '\0');
  wav.read(tail.data(), 2);
  EXPECT_EQ(tail, "\x33\x44") << "every whole sample, the torn one dropped";
}

TEST(Journal, FilesThatCannotBeMadeAreSaidInUkrainianWithTheirPlace) {
  struct Case {
    const char* name;
    const char* journal;  // relative to the temporary folder
    const char* said;
  } cases[] = {
      {"no folder", "missing/m.pcm.part", "Не вдалося записати файл «"},
      {"a folder in the journal's place", "taken.pcm.part", "Не вдалося створити файл запису «"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directory(dir / "taken.pcm.part");
    // create_journal must throw in both cases. `taken.pcm.part` is a folder in each run, but only
    // the second case asks for that name.
    try {
      create_journal(dir / c.journal, 16000);
      ADD_FAILURE() << "no error";
    } catch (const UserError& e) {
      const std::string text = e.what();
      // rfind from position 0 tests for a prefix. The path is searched for anywhere in the text,
      // so a message naming the companion, whose path begins with the journal's, passes too.
      EXPECT_EQ(text.rfind(c.said, 0), 0u) << text;
      EXPECT_NE(text.find((dir / c.journal).string()), std::string::npos) << text;
    }
  }
}

TEST(RecoverOrphanRecordings, MissingFolderAndOtherFilesGiveNothing) {
  test::TempDir dir;
  EXPECT_TRUE(recover_orphan_recordings(dir / "nope").empty());
  // A finished WAV and an index are no journals: they are neither converted nor deleted, even
  // though the WAV carries a stamp like a journal's.
  test::write_file(dir / "2024-05-01_10-00-00_000.wav", test::Signal().seconds(900, 2.0).wav());
  test::write_file(dir / "index.jsonl", "{}\n");
  EXPECT_TRUE(recover_orphan_recordings(dir.path()).empty());
  EXPECT_TRUE(fs::exists(dir / "2024-05-01_10-00-00_000.wav"));
}

}  // namespace
}  // namespace dorlix
