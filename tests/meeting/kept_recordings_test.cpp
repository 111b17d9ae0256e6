/*
 * Checks the life of a meeting's audio after recording: a spool is moved aside with a JSON
 * companion, found again through the transcript's path, and discarded or expired. The tests work
 * on real files in a temporary folder and compare the whole directory listing, so a leftover file
 * fails them as surely as a missing one. A spool starts as a journal (a .pcm.part file and its
 * meta file), and keep_spool() turns it into a .pcm file with a .json beside it. From then on the
 * companion decides whether the recording counts as kept. The last test covers choosing the newest
 * transcript in a folder.
 */
#include "audio/journal.h"
#include "meeting/kept_recordings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace dorlix {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// directory_iterator promises no order, so the names are sorted before they are compared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper; the
// calling test runs on.
void write_journal(const fs::path& path, int rate, std::size_t samples) {
  create_journal(path, rate);
  const std::string bytes(samples * 2, '\x01');
  ASSERT_TRUE(append_journal(path, bytes, 0));
}

TEST(KeptRecordings, SpoolIsKeptOutOfTheStartUpRecovery) {
  test::TempDir dir;
  const fs::path md = dir / "meeting_2025-03-14_09-05.md";
  const fs::path spool = dir / "meeting_2025-03-14_09-05.system.pcm.part";
  // Two seconds at 48000 Hz: 96000 samples, 192000 bytes.
  write_journal(spool, 48000, 96000);

  const auto kept = keep_spool(spool, md, KEPT_SYSTEM, 48000, 0.25);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, dir / "meeting_2025-03-14_09-05.system.pcm");
  EXPECT_EQ(kept->samples, 96000u);
  EXPECT_EQ(read_file(dir / "meeting_2025-03-14_09-05.system.pcm.json"),
            R"({"sample_rate":48000,"lost_seconds":0.25})");
  // The recovery looks for journals. After the move neither the .part file nor its meta file is
  // left, so it finds nothing and must leave the kept pair as it is.
  EXPECT_TRUE(recover_orphan_recordings(dir.path()).empty());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"meeting_2025-03-14_09-05.system.pcm",
                                                            "meeting_2025-03-14_09-05.system.pcm.json"}));

  const KeptRecordings back = kept_recordings(md);
  EXPECT_FALSE(back.mic);
  ASSERT_TRUE(back.system);
  EXPECT_EQ(back.system->rate, 48000);
  EXPECT_EQ(back.system->samples, 96000u);
  EXPECT_DOUBLE_EQ(back.system->lost_seconds, 0.25);
  EXPECT_TRUE(has_kept_recordings(md));
  EXPECT_FALSE(keep_spool(spool, md, KEPT_SYSTEM, 48000, 0));  // nothing left to keep

  // Only the recording's path is passed, yet its companion has to go with it.
  discard_recording(back.system->path);
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_FALSE(has_kept_recordings(md));
}

// sample_rate has to be a JSON integer within a sensible range, so zero, a string, a fraction and
// a huge number are all refused. An unusable lost_seconds is milder: it reads as 0 and the
// recording still counts.
TEST(KeptRecordings, ACompanionThatSaysNothingUsableKeepsNothing) {
  test::TempDir dir;
  const fs::path md = dir / "meeting_x.md";
  // 3200 bytes are the 1600 samples expected at the end.
  write_file(kept_recording_path(md, KEPT_MIC), std::string(3200, '\0'));
  for (const char* companion : {"", "не json", "[]", "{}", R"({"sample_rate": 0})", R"({"sample_rate": "16000"})",
                                R"({"sample_rate": 16000.5})", R"({"sample_rate": 99999999})"}) {
    SCOPED_TRACE(companion);
    write_file(dir / "meeting_x.mic.pcm.json", companion);
    EXPECT_FALSE(has_kept_recordings(md));
  }
  write_file(dir / "meeting_x.mic.pcm.json", R"({"sample_rate": 16000, "lost_seconds": "x"})");
  const auto mic = kept_recordings(md).mic;
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->samples, 1600u);
  EXPECT_EQ(mic->lost_seconds, 0.0);
}

TEST(KeptRecordings, ASpoolThatCannotMoveIsReadWhereItIs) {
  test::TempDir dir;
  const fs::path md = dir / "meeting_x.md";
  const fs::path spool = dir / "meeting_x.mic.pcm.part";
  write_journal(spool, 16000, 10);
  // A non-empty folder where the kept file would go.
  fs::create_directory(kept_recording_path(md, KEPT_MIC));
  write_file(kept_recording_path(md, KEPT_MIC) / "in_the_way", "");
  // When the move fails the audio is not given up. The result points at the spool itself, and the
  // lost seconds are handed back in it although no companion was written.
  const auto audio = keep_spool(spool, md, KEPT_MIC, 16000, 1.5);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->path, spool);
  EXPECT_EQ(audio->samples, 10u);
  EXPECT_DOUBLE_EQ(audio->lost_seconds, 1.5);
  EXPECT_FALSE(fs::exists(dir / "meeting_x.mic.pcm.json"));
  EXPECT_TRUE(fs::exists(journal_meta_path(spool)));  // still a journal the recovery can read

  // Stands for a converted copy left beside the spool. Discarding a recording that still has its
  // .part name has to remove this copy and the journal's meta file as well.
  write_file(spool.string() + ".16k.wav", "RIFF");
  discard_recording(spool);
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_FALSE(fs::exists(journal_meta_path(spool)));
  EXPECT_FALSE(fs::exists(spool.string() + ".16k.wav"));
}

TEST(KeptRecordings, OldOnesExpireAtStartUp) {
  test::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // last_write_time() takes a time of the file clock, so the system time is converted first.
  const auto age = [&](const fs::path& path, std::chrono::hours hours) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(now - hours));
  };
  for (const char* name : {"meeting_old.mic.pcm", "meeting_old.system.pcm", "meeting_new.mic.pcm"}) {
    write_file(dir / name, "pcm");
    write_file(dir / (std::string(name) + ".json"), R"({"sample_rate": 16000})");
  }
  // The limit is seven days, tested one hour on either side: this one is just over, and
  // meeting_new.mic.pcm below is just under.
  age(dir / "meeting_old.mic.pcm", std::chrono::hours(24 * 7 + 1));
  age(dir / "meeting_old.system.pcm", std::chrono::hours(24 * 30));
  age(dir / "meeting_new.mic.pcm", std::chrono::hours(24 * 7 - 1));
  // What a killed pass leaves, a companion without its recording, and what is not ours to delete.
  for (const char* name :
       {"meeting_new.mic.pcm.16k.wav", "meeting_run.system.pcm.part.16k.wav", "meeting_gone.mic.pcm.json",
        "meeting_old.md", "meeting_old.draft.md", "meeting_run.system.pcm.part", "meeting_run.system.pcm.part.meta",
        "meeting_k_recovered.wav", "notes.pcm"}) {
    // These are all 60 days old, so a file that survives does so because of its name and not its
    // age.
    write_file(dir / name, "x");
    age(dir / name, std::chrono::hours(24 * 60));
  }

  // The same `now` that set the ages is passed in, so the hour's margin does not depend on how
  // long the test takes. Only expired recordings are returned; companions and leftover copies are
  // deleted without being reported.
  const auto expired = expire_kept_recordings(dir.path(), now);
  EXPECT_EQ(expired, (std::vector<fs::path>{dir / "meeting_old.mic.pcm", dir / "meeting_old.system.pcm"}));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"meeting_k_recovered.wav", "meeting_new.mic.pcm", "meeting_new.mic.pcm.json",
                                      "meeting_old.draft.md", "meeting_old.md", "meeting_run.system.pcm.part",
                                      "meeting_run.system.pcm.part.meta", "notes.pcm"}));
  EXPECT_TRUE(expire_kept_recordings(dir / "missing", now).empty());
}

// The draft and the .pcm have later dates and zzz.md sorts last, yet none of them counts as a
// meeting's transcript. Between the other two, the "_2" name also comes later in byte order, since
// '_' (0x5F) is above '.' (0x2E).
TEST(KeptRecordings, NewestMeetingIsTheLatestTranscriptNotADraft) {
  test::TempDir dir;
  EXPECT_FALSE(newest_meeting_transcript(dir.path()));
  for (const char* name : {"meeting_2025-03-14_09-05.md", "meeting_2025-03-14_09-05_2.md",
                           "meeting_2025-03-15_10-00.draft.md", "meeting_2025-03-16_10-00.mic.pcm", "zzz.md"}) {
    write_file(dir / name, "# Зустріч\n");
  }
  EXPECT_EQ(newest_meeting_transcript(dir.path()), dir / "meeting_2025-03-14_09-05_2.md");
  EXPECT_FALSE(newest_meeting_transcript(dir / "missing"));
}

}  // namespace
}  // namespace dorlix
