/*
 * Checks how the files of a meeting are named, created and filled, and that a written transcript
 * parses back to the same lines. Names come from the start time through free_transcript_files;
 * start_meeting_transcript then writes the header and the id, append_to_transcript adds lines and
 * save_transcript_draft keeps a copy. Tests that touch the disk use a TempDir of their own, and
 * the shared kStart makes the expected names known in advance.
 */
#include "transcript/live_transcript.h"
#include "transcript/transcript_files.h"
#include "transcript/transcript_parser.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <system_error>

using namespace dorlix;
using dorlix::test::read_file;
using dorlix::test::TempDir;
using dorlix::test::write_file;
namespace fs = std::filesystem;

namespace {

// With 59 seconds a stamp that rounded would show 09-06 instead of 09-05.
const QDateTime kStart(QDate(2025, 3, 14), QTime(9, 5, 59));

// Returns a set because a directory is listed in no fixed order. It looks at one level only.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST(TranscriptFiles, StampsArePaddedAndDropSmallerUnits) {
  EXPECT_EQ(meeting_start_stamp(kStart), "2025-03-14_09-05");
  EXPECT_EQ(utterance_time_stamp(kStart), "09:05:59");
  // The 999 milliseconds are cut off, not rounded up to 14:03:08.
  EXPECT_EQ(utterance_time_stamp(QDateTime(QDate(2025, 12, 1), QTime(14, 3, 7, 999))), "14:03:07");
}

TEST(TranscriptFiles, CompanionsReplaceOnlyTheFinalMd) {
  // The "_2" is part of the stem and must carry over, or the id and draft would belong to another
  // meeting of that minute.
  const auto files = transcript_files_for("/data/transcripts/meeting_2025-03-14_09-05_2.md");
  EXPECT_EQ(files.md, fs::path("/data/transcripts/meeting_2025-03-14_09-05_2.md"));
  EXPECT_EQ(files.id, fs::path("/data/transcripts/meeting_2025-03-14_09-05_2.id"));
  EXPECT_EQ(files.draft, fs::path("/data/transcripts/meeting_2025-03-14_09-05_2.draft.md"));
}

// Any one of a meeting's three files marks its name as taken; the first free name wins.
TEST(TranscriptFiles, FirstFreeNameSkipsEveryTakenStem) {
  const std::string base = "meeting_2025-03-14_09-05";
  struct Case {
    const char* what;
    std::vector<std::string> existing;
    std::string expected_stem;
  };
  // The search begins at the plain name and goes on with "_2" and "_3". With only "_2" present the
  // plain name is still free, so it is taken.
  const std::vector<Case> cases = {
      {"empty folder", {}, base},
      {"transcript there", {base + ".md"}, base + "_2"},
      {"only the id left", {base + ".id"}, base + "_2"},
      {"only the draft left", {base + ".draft.md"}, base + "_2"},
      {"second taken by its id", {base + ".md", base + "_2.id"}, base + "_3"},
      {"gap before the second", {base + "_2.md"}, base},
      {"another minute", {"meeting_2025-03-14_09-04.md", "meeting_2025-03-14_09-06.id"}, base},
  };
  for (const auto& c : cases) {
    // Adds the case's description to any failure inside the loop.
    SCOPED_TRACE(c.what);
    // A new folder for each case, so files of one do not take names in the next.
    TempDir dir;
    const fs::path transcripts = dir / "transcripts";
    fs::create_directories(transcripts);
    for (const auto& name : c.existing) write_file(transcripts / name, "x");
    const auto files = free_transcript_files(transcripts, kStart);
    EXPECT_EQ(files.md, transcripts / (c.expected_stem + ".md"));
    EXPECT_EQ(files.id, transcripts / (c.expected_stem + ".id"));
    EXPECT_EQ(files.draft, transcripts / (c.expected_stem + ".draft.md"));
    // Choosing a name must not create or touch anything.
    EXPECT_EQ(names_in(transcripts), std::set<std::string>(c.existing.begin(), c.existing.end()));
  }
}

TEST(TranscriptFiles, MissingFolderIsCreatedAndAFileInItsWayFails) {
  TempDir dir;
  const auto files = free_transcript_files(dir / "data" / "transcripts", kStart);
  // Both missing levels, "data" and "transcripts", have been created by the call.
  EXPECT_TRUE(fs::is_directory(dir / "data" / "transcripts"));
  EXPECT_EQ(files.md.filename(), "meeting_2025-03-14_09-05.md");

  write_file(dir / "blocked", "a file where the folder should be");
  // A file cannot have a folder inside it, so creating "transcripts" fails. Only std::exception is
  // asked for, which leaves the exact type open.
  EXPECT_THROW(free_transcript_files(dir / "blocked" / "transcripts", kStart), std::exception);
}

TEST(TranscriptFiles, IdIsAVersion4UuidWrittenWithoutLineEnd) {
  // The fixed 4 is the UUID version, and one of 8, 9, a or b in the next group is the variant.
  // regex_match needs the whole string to fit, so a line end or capital letters would fail.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = new_meeting_id();
  const std::string second = new_meeting_id();
  EXPECT_TRUE(std::regex_match(first, v4)) << first;
  EXPECT_TRUE(std::regex_match(second, v4)) << second;
  EXPECT_NE(first, second);

  TempDir dir;
  const fs::path id_path = dir / "meeting_2025-03-14_09-05.id";
  // The old content is longer than an id, so writing over it without cutting the rest would leave
  // some "z" behind.
  write_file(id_path, std::string(100, 'z') + "\n");
  write_meeting_id(id_path, first);
  EXPECT_EQ(read_file(id_path), first);
  // The temporary file of the replacement is gone.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"meeting_2025-03-14_09-05.id"});

  // Unlike free_transcript_files, write_meeting_id does not create a missing folder.
  EXPECT_THROW(write_meeting_id(dir / "missing" / "x.id", first), std::runtime_error);
}

TEST(LiveTranscript, WrittenFileHasTheExactLayoutAndParsesBack) {
  TempDir dir;
  const auto files = start_meeting_transcript(dir / "transcripts", kStart).files;
  // The second text contains bold marks and a colon, much like the speaker part of a line, and the
  // last one is empty. Both must survive the way to the file and back.
  const std::vector<TranscriptLine> written = {
      {"Я", "14:03:27", "Добре, домовились."},
      {"Зустріч", "14:03:30", "Так, **дякую**: до зустрічі!"},
      {"Я", "14:03:31", "[шматок не розпізнано: сервіс розпізнавання довго недоступний]"},
      {"Зустріч", "14:04:00", ""},
  };
  for (const auto& line : written) append_to_transcript(files.md, transcript_line(line.speaker, line.time, line.text));

  const std::string content = read_file(files.md);
  // The line with empty text keeps the blank after its colon, and each line is followed by an
  // empty one.
  EXPECT_EQ(content, "# Зустріч 2025-03-14_09-05\n\n"
                     "**Я** *[14:03:27]*: Добре, домовились.\n\n"
                     "**Зустріч** *[14:03:30]*: Так, **дякую**: до зустрічі!\n\n"
                     "**Я** *[14:03:31]*: [шматок не розпізнано: сервіс розпізнавання довго недоступний]\n\n"
                     "**Зустріч** *[14:04:00]*: \n\n");

  const ParsedTranscript parsed = parse_transcript_md(content);
  EXPECT_EQ(parsed.title, "Зустріч 2025-03-14_09-05");
  // Stops on a wrong count, because the loop indexes parsed.lines by the size of written.
  ASSERT_EQ(parsed.lines.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed.lines[i].speaker, written[i].speaker);
    EXPECT_EQ(parsed.lines[i].time, written[i].time);
    EXPECT_EQ(parsed.lines[i].text, written[i].text);
  }
  EXPECT_EQ(parsed.notes, "");
  EXPECT_EQ(parsed.summary, "");
}

TEST(LiveTranscript, StartCreatesHeaderAndIdAndASecondMeetingInTheMinuteGetsItsOwn) {
  TempDir dir;
  const fs::path transcripts = dir / "transcripts";
  const auto first = start_meeting_transcript(transcripts, kStart);
  // 30 seconds earlier is 09:05:29, still the same minute, so both meetings get the same stamp and
  // the second needs "_2".
  const auto second = start_meeting_transcript(transcripts, kStart.addSecs(-30));
  EXPECT_EQ(first.files.md, transcripts / "meeting_2025-03-14_09-05.md");
  EXPECT_EQ(second.files.md, transcripts / "meeting_2025-03-14_09-05_2.md");
  for (const auto* meeting : {&first, &second}) {
    // The title carries the stamp without the suffix, so the two headers are identical.
    EXPECT_EQ(read_file(meeting->files.md), "# Зустріч 2025-03-14_09-05\n\n");
    EXPECT_TRUE(meeting->id_written);
    // A UUID as text has 32 hex digits and 4 dashes.
    EXPECT_EQ(meeting->meeting_id.size(), 36u);
    EXPECT_EQ(read_file(meeting->files.id), meeting->meeting_id);
  }
  EXPECT_NE(first.meeting_id, second.meeting_id);
  // No draft is listed: starting a meeting does not make one.
  EXPECT_EQ(names_in(transcripts),
            (std::set<std::string>{"meeting_2025-03-14_09-05.md", "meeting_2025-03-14_09-05.id",
                                   "meeting_2025-03-14_09-05_2.md", "meeting_2025-03-14_09-05_2.id"}));

  write_file(dir / "blocked", "a file where the folder should be");
  EXPECT_THROW(start_meeting_transcript(dir / "blocked", kStart), std::exception);
}

TEST(LiveTranscript, AppendsKeepWhatIsThereAndFailuresThrowWithThePath) {
  TempDir dir;
  const fs::path md = dir / "meeting.md";
  // Written by hand, so this test does not depend on start_meeting_transcript.
  write_file(md, "# Зустріч 2025-03-14_09-05\n\n");
  append_to_transcript(md, transcript_line("Я", "09:06:00", "Привіт"));
  EXPECT_EQ(read_file(md), "# Зустріч 2025-03-14_09-05\n\n**Я** *[09:06:00]*: Привіт\n\n");

  // A folder where the file should be, and a folder that does not exist.
  for (const fs::path& bad : {dir.path(), dir / "gone" / "meeting.md"}) {
    SCOPED_TRACE(bad.string());
    try {
      // Neither path can be opened for writing, and the missing folder "gone" is not created.
      append_to_transcript(bad, "x");
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      // The path must be in the message, so that whoever reads the error knows which file failed.
      EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
    }
  }
}

TEST(LiveTranscript, DraftIsAnExactCopyThatReplacesAnEarlierOne) {
  TempDir dir;
  const auto files = free_transcript_files(dir.path(), kStart);
  // Choosing the names created no transcript, so there is nothing to copy yet.
  EXPECT_THROW(save_transcript_draft(files), std::runtime_error);

  const std::string live = "# Зустріч 2025-03-14_09-05\n\n**Я** *[09:06:00]*: Привіт\n\n";
  write_file(files.md, live);
  // Longer than the live text, so any leftover tail would show up in the comparison.
  write_file(files.draft, "older and much longer draft text that must go away entirely");
  save_transcript_draft(files);
  EXPECT_EQ(read_file(files.draft), live);
  // The draft is a copy, not a move: the transcript stays as it was.
  EXPECT_EQ(read_file(files.md), live);
}
