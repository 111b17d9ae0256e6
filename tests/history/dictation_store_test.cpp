/*
 * Checks what DictationStore leaves on disk in a temporary data folder: WAV files in "dictations"
 * and, beside them, index.jsonl with one JSON object per line. Records either come from
 * add_pending, which hands back the id that update, toggle_pinned and get take, or are written
 * straight into the index when a test needs fixed ids. Listing gives the newest record first and
 * passes over garbage lines. Once there are too many records, cleanup_old rewrites the index and
 * deletes WAVs, so the retention tests compare which ids and which files are left.
 */
#include "history/dictation_store.h"

#include "core/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

using dorlix::DictationStore;
using dorlix::Json;
using dorlix::test::read_file;
using dorlix::test::TempDir;
using dorlix::test::write_file;
namespace fs = std::filesystem;

namespace {

// A record without an id gives an empty string instead of being left out, so the result keeps one
// entry per record; the search test relies on that.
std::vector<std::string> ids_of(const std::vector<Json>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.value("id", ""));
  return ids;
}

// Hand-written index lines, so a test controls ids and order without waiting on the clock.
std::string record_line(const std::string& id, const std::string& text, const std::string& extra = "") {
  // The id and text are pasted in without escaping, so they must hold no quotes, backslashes or
  // line breaks. A non-empty extra has to begin with its own comma, because it lands right after
  // the "error" value.
  return R"({"id": ")" + id + R"(", "file": "", "duration": 1.0, "status": "ok", "text": ")" + text +
         R"(", "error": "")" + extra + "}\n";
}

}  // namespace

// Opening a store creates the audio folder but no index, and each call that finds no record must
// leave it that way.
TEST(DictationStore, EmptyDataDirectoryGivesFolderAndNothingElse) {
  TempDir dir;
  DictationStore store(dir.path());
  EXPECT_TRUE(fs::is_directory(dir / "dictations"));
  EXPECT_EQ(store.audio_dir(), dir / "dictations");
  EXPECT_EQ(store.index_path(), dir / "dictations" / "index.jsonl");
  EXPECT_TRUE(store.list_recent().empty());
  store.update("2025-03-01_14-05-09_123", Json{{"status", "ok"}});
  EXPECT_FALSE(fs::exists(store.index_path()));
  EXPECT_FALSE(store.get("2025-03-01_14-05-09_123"));
  // False is also the answer when a pin is taken off, so a caller can't tell an unknown id from an
  // unpinned record by this value alone.
  EXPECT_FALSE(store.toggle_pinned("2025-03-01_14-05-09_123"));
}

TEST(DictationStore, AddUpdateAndPinWriteTheIndexLineExactly) {
  TempDir dir;
  DictationStore store(dir.path());
  // The length is passed because the data has a zero byte after "RIFF": built from the literal
  // alone, the string would stop at 4 bytes instead of 16, and binary content would go unchecked.
  const std::string wav("RIFF\0\x01\x02wav bytes", 16);
  const auto id = store.add_pending(wav, 2.345678);
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\d{3})"))) << *id;
  const fs::path wav_path = store.audio_dir() / (*id + ".wav");
  EXPECT_EQ(read_file(wav_path), wav);
  // The whole line is compared, so key order, the space after each separator and the final newline
  // are all fixed here. The duration 2.345678 is stored with two decimals, as 2.35.
  EXPECT_EQ(read_file(store.index_path()), R"({"id": ")" + *id + R"(", "file": ")" + wav_path.string() +
                                               R"(", "duration": 2.35, "status": "pending", "text": "", "error": ""})"
                                               "\n");

  store.update(*id, Json{{"status", "ok"}, {"text", "Привіт, \"світ\"\n"}});
  std::string line = read_file(store.index_path());
  EXPECT_NE(line.find(R"("status": "ok", "text": "Привіт, \"світ\"\n", "error": ""})"), std::string::npos) << line;

  // The return value is the new state. A new record has no "pinned" key, so the first toggle adds
  // it at the end of the line.
  EXPECT_TRUE(store.toggle_pinned(*id));
  line = read_file(store.index_path());
  EXPECT_TRUE(line.ends_with(R"("error": "", "pinned": true})"
                             "\n"))
      << line;
  // Unpinning stores false and keeps the key in its place; it doesn't remove it.
  EXPECT_FALSE(store.toggle_pinned(*id));
  line = read_file(store.index_path());
  EXPECT_TRUE(line.ends_with(R"("error": "", "pinned": false})"
                             "\n"))
      << line;

  const auto record = store.get(*id);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["text"], "Привіт, \"світ\"\n");
  // Only the WAV and the index: the temporary files of the atomic writes are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.audio_dir()), fs::directory_iterator()), 2);
}

TEST(DictationStore, IndexLinesUseSpacedSeparatorsAndKeepNonAscii) {
  const struct {
    Json value;
    std::string line;
  } cases[] = {
      {Json{{"a", 1}, {"b", 2.5}, {"c", 3.0}}, R"({"a": 1, "b": 2.5, "c": 3.0})"},
      {Json{{"z", Json::array({1, "x", nullptr, false})}, {"e", Json::object()}, {"f", Json::array()}},
       R"({"z": [1, "x", null, false], "e": {}, "f": []})"},
      {Json{{"t", "ї\t\"\\/\x01"}}, R"({"t": "ї\t\"\\/\u0001"})"},
      {Json{{"o", Json{{"k", "v"}, {"n", -2}}}}, R"({"o": {"k": "v", "n": -2}})"},
      {Json{{"bad", std::string("a\xff")}}, "{\"bad\": \"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dorlix::format_index_line(c.value), c.line);
}

TEST(DictationStore, GarbageLinesAreSkippedKeptByUpdateAndDroppedByRetention) {
  TempDir dir;
  DictationStore store(dir.path());
  // The second line is valid JSON whose copy or rewrite would recurse 100000 levels deep.
  const std::string garbage = "{not json at all\n" + std::string(R"({"id": "2025-01-03_00-00-00_000", "t": )") +
                              std::string(100000, '[') + std::string(100000, ']') + "}\n";
  // Besides the broken lines there is "42", which is valid JSON but not an object, and an empty
  // line. Neither may count as a record.
  std::string index = garbage + record_line("2025-01-01_00-00-00_000", "old") + "42\n\n";
  // Together with the "old" record these 52 make 53 usable ones, three more than the default
  // retention keeps, so that cleanup_old below really has to rewrite the file.
  for (int i = 1; i <= 52; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "2025-01-02_00-00-00_%03d", i);
    index += record_line(id, "r");
  }
  write_file(store.index_path(), index);

  EXPECT_EQ(store.list_recent(1000).size(), 53u);
  EXPECT_EQ(ids_of(store.list_recent(2)),
            (std::vector<std::string>{"2025-01-02_00-00-00_052", "2025-01-02_00-00-00_051"}));

  store.update("2025-01-01_00-00-00_000", Json{{"text", "new"}});
  std::string expected = index;
  // 13 is the length of "text": "old" with its quotes. The rest of the expected file is the
  // original index, so an update may change only its own line and must carry the garbage through
  // byte for byte.
  expected.replace(expected.find(R"("text": "old")"), 13, R"("text": "new")");
  EXPECT_EQ(read_file(store.index_path()), expected);

  store.update("no-such-id", Json{{"text", "x"}});
  EXPECT_EQ(read_file(store.index_path()), expected);

  // The three oldest records go, "old" among them, and the rewrite writes back none of the
  // garbage: 53 - 3 = 50.
  store.cleanup_old();
  const std::string after = read_file(store.index_path());
  EXPECT_EQ(after.find("not json"), std::string::npos);
  EXPECT_EQ(after.find("[["), std::string::npos);
  EXPECT_EQ(after.find("42\n"), std::string::npos);
  EXPECT_EQ(store.list_recent(1000).size(), 50u);
}

TEST(DictationStore, AppendAfterACutLastLineStartsANewLine) {
  TempDir dir;
  DictationStore store(dir.path());
  // The index ends in the middle of a key with no newline, as after an interrupted write. If
  // add_pending appended directly, its record would join this fragment and both would be
  // unreadable.
  const std::string cut = R"({"id": "2025-01-01_00-00-00_000", "fi)";
  write_file(store.index_path(), record_line("2025-01-01_00-00-00_001", "a") + cut);
  const auto id = store.add_pending("RIFF", 1.0);
  ASSERT_TRUE(id);
  EXPECT_EQ(ids_of(store.list_recent()), (std::vector<std::string>{*id, "2025-01-01_00-00-00_001"}));
  // The fragment is kept and merely closed with a newline, so from then on it is one more garbage
  // line that listing skips.
  EXPECT_NE(read_file(store.index_path()).find(cut + "\n"), std::string::npos);
}

TEST(DictationStore, RetentionKeepsPinnedAndTheNewestFiftyUnpinned) {
  TempDir dir;
  DictationStore store(dir.path());
  std::vector<std::string> ids;
  for (int i = 0; i < 63; ++i) {
    const auto id = store.add_pending("RIFF" + std::to_string(i), 1.0);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // The three oldest are pinned, so age alone must not remove them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.toggle_pinned(ids[i]));

  store.cleanup_old();
  const auto records = store.list_recent(1000);
  ASSERT_EQ(records.size(), 53u);
  EXPECT_EQ(records.front()["id"], ids.back());
  for (int i = 0; i < 63; ++i) {
    // Of 63 records, 0 to 2 are pinned, which leaves 60 unpinned. The newest 50 of those are 13 to
    // 62, so 3 to 12 must lose both their record and their WAV.
    const bool removed = i >= 3 && i < 13;
    EXPECT_EQ(fs::exists(store.audio_dir() / (ids[i] + ".wav")), !removed) << i;
    EXPECT_EQ(store.get(ids[i]).has_value(), !removed) << i;
  }

  // Fifty unpinned plus pinned ones: nothing to do, so the file is left byte for byte.
  write_file(store.index_path(), read_file(store.index_path()) + "garbage\n");
  const std::string before = read_file(store.index_path());
  // A keep of 0 must delete nothing; it doesn't mean "keep no records".
  for (int keep : {0, 50}) {
    store.cleanup_old(keep);
    EXPECT_EQ(read_file(store.index_path()), before) << keep;
  }

  // Five unpinned and the three pinned make eight.
  store.cleanup_old(5);
  EXPECT_EQ(store.list_recent(1000).size(), 8u);
  EXPECT_TRUE(store.get(ids[0]));
}

// A record waiting for the network to come back must not be lost to a long time offline; once
// its retries end (the marker dropped in the same rewrite), it ages like any other.
TEST(DictationStore, RetentionKeepsRecordsWaitingForAnAutomaticRetry) {
  TempDir dir;
  DictationStore store(dir.path());
  std::vector<std::string> ids;
  for (int i = 0; i < 55; ++i) ids.push_back(store.add_pending("RIFF" + std::to_string(i), 1.0).value());
  // The two oldest get the retry marker. The other 53 are three over the limit, so 2, 3 and 4 go
  // while 0 and 1 stay in spite of their age.
  for (int i = 0; i < 2; ++i) {
    store.update(ids[i], Json{{"status", "failed"}, {dorlix::AUTO_RETRY_KEY, Json{{"tries", 0}, {"since", 1}}}});
  }
  store.cleanup_old();
  for (int i = 0; i < 55; ++i) EXPECT_EQ(store.get(ids[i]).has_value(), i < 2 || i >= 5) << i;

  // The third argument names keys to remove. Without the marker this record is the oldest of 51
  // ordinary ones, so the next cleanup takes it and its WAV, while ids[1], still marked, stays.
  store.update(ids[0], Json{{"status", "ok"}, {"text", "пізніше"}}, {dorlix::AUTO_RETRY_KEY});
  const Json ended = store.get(ids[0]).value();
  EXPECT_FALSE(ended.contains(dorlix::AUTO_RETRY_KEY));
  EXPECT_EQ(ended["text"], "пізніше");
  store.cleanup_old();
  EXPECT_FALSE(store.get(ids[0]));
  EXPECT_FALSE(fs::exists(store.audio_dir() / (ids[0] + ".wav")));
  EXPECT_TRUE(store.get(ids[1]));
}

TEST(DictationStore, RetentionDeletesOnlyItsOwnWavs) {
  TempDir dir;
  DictationStore store(dir.path());
  const fs::path outside = dir / "precious.txt";
  write_file(outside, "keep me");
  const auto old_id = store.add_pending("RIFF-old", 1.0);
  ASSERT_TRUE(old_id);
  // The record now names a file outside the audio folder. Adding KEEP_LAST newer records makes it
  // one too many, so cleanup has to drop the record without following its path to delete that
  // file.
  store.update(*old_id, Json{{"file", outside.string()}});
  for (int i = 0; i < dorlix::KEEP_LAST; ++i) ASSERT_TRUE(store.add_pending("RIFF" + std::to_string(i), 1.0));
  store.cleanup_old();
  EXPECT_FALSE(store.get(*old_id).has_value()) << "the record itself still goes";
  EXPECT_EQ(read_file(outside), "keep me");
}

// The data folder may be reached under another spelling (a symlink, "./"): the WAVs written
// under one spelling are still ours under the other, and "../" never leads out of the folder.
TEST(DictationStore, RetentionResolvesTheFolderOnBothSides) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  std::vector<fs::path> old_wavs;
  {
    // The paths this writer stores in "file" go through the link and a "." component, while the
    // second store opens the real folder. Comparing the paths as plain text would treat these WAVs
    // as foreign and leave them behind.
    DictationStore writer(dir / "link" / ".");
    for (int i = 0; i < 3; ++i) {
      const auto id = writer.add_pending("RIFF-old" + std::to_string(i), 1.0);
      ASSERT_TRUE(id);
      old_wavs.emplace_back(writer.get(*id).value()["file"].get<std::string>());
    }
    const fs::path sneaky = dir / "real" / "outside.wav";
    write_file(sneaky, "keep me");
    const auto id = writer.add_pending("RIFF-sneaky", 1.0);
    // As text this path begins with the audio folder, yet it resolves to real/outside.wav, so a
    // mere prefix check would let the file be deleted.
    writer.update(*id, Json{{"file", (writer.audio_dir() / ".." / "outside.wav").string()}});
  }
  DictationStore store(dir / "real");
  for (int i = 0; i < dorlix::KEEP_LAST; ++i) ASSERT_TRUE(store.add_pending("RIFF" + std::to_string(i), 1.0));
  store.cleanup_old();
  for (const auto& wav : old_wavs) EXPECT_FALSE(fs::exists(wav)) << wav;
  EXPECT_EQ(read_file(dir / "real" / "outside.wav"), "keep me");
  EXPECT_EQ(store.list_recent(1000).size(), static_cast<std::size_t>(dorlix::KEEP_LAST));
}

TEST(DictationStore, SearchIgnoresCaseAndMatchesTextOrDate) {
  TempDir dir;
  DictationStore store(dir.path());
  // The record without an id is the last line of the file but is expected last in newest-first
  // results, so the order follows the ids and not the position in the file.
  write_file(store.index_path(), record_line("2025-03-01_10-00-00_000", "Привіт, як справи") +
                                     record_line("2025-03-02_10-00-00_000", "Hello WORLD") +
                                     record_line("2025-03-02_11-00-00_000", "інше") +
                                     "{\"file\": \"no id\", \"text\": \"hello anyway\"}\n");
  // Case folding has to work for Cyrillic as well as Latin, blanks around the query are ignored,
  // and a date matches through the id. A blank query matches every record, still cut to the limit.
  const struct {
    std::string query;
    int limit;
    std::vector<std::string> ids;
  } cases[] = {
      {"привіт", 50, {"2025-03-01_10-00-00_000"}},
      {"  world ", 50, {"2025-03-02_10-00-00_000"}},
      {"hello", 50, {"2025-03-02_10-00-00_000", ""}},
      {"2025-03-02", 50, {"2025-03-02_11-00-00_000", "2025-03-02_10-00-00_000"}},
      {"   ", 2, {"2025-03-02_11-00-00_000", "2025-03-02_10-00-00_000"}},
      {"", 50, {"2025-03-02_11-00-00_000", "2025-03-02_10-00-00_000", "2025-03-01_10-00-00_000", ""}},
      {"nothing", 50, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(store.search(c.query, c.limit)), c.ids) << "'" << c.query << "'";
}

TEST(DictationStore, UnwritableWavGivesNoIdAndNoRecord) {
  TempDir dir;
  DictationStore store(dir.path());
  dorlix::setup_logging(dir / "dorlix.log", false);
  // A file where the folder should be: neither the WAV nor the index can be written.
  fs::remove_all(store.audio_dir());
  write_file(store.audio_dir(), "");
  EXPECT_FALSE(store.add_pending("RIFF", 1.0));
  // The log is flushed before it is read, so a message still on its way can't make the check fail.
  dorlix::flush_logs();
  EXPECT_NE(read_file(dir / "dorlix.log").find("WARNING dorlix.rec | dictation store: не зміг записати "),
            std::string::npos)
      << read_file(dir / "dorlix.log");
  EXPECT_TRUE(store.list_recent().empty());
}

TEST(DictationStore, ConcurrentAddsAndUpdatesLoseNothing) {
  TempDir dir;
  DictationStore store(dir.path());
  constexpr int kThreads = 6;
  constexpr int kEach = 10;
  // Sized before the threads start: each thread appends only to its own inner vector, so the test
  // needs no lock and the outer one never reallocates.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = std::to_string(t) + "/" + std::to_string(i);
        const auto id = store.add_pending("RIFF " + tag, 1.0);
        // A failed add is only skipped here; it shows up after the join, when this thread's list
        // is shorter than kEach.
        if (!id) continue;
        ids[t].push_back(*id);
        store.update(*id, Json{{"status", "ok"}, {"text", tag}});
        if (i % 5 == 0) store.list_recent();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> unique;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ids[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      const std::string tag = std::to_string(t) + "/" + std::to_string(i);
      unique.insert(ids[t][i]);
      EXPECT_EQ(read_file(store.audio_dir() / (ids[t][i] + ".wav")), "RIFF " + tag);
      const auto record = store.get(ids[t][i]);
      ASSERT_TRUE(record);
      EXPECT_EQ((*record)["text"], tag);
      EXPECT_EQ((*record)["status"], "ok");
    }
  }
  // The 60 adds must give 60 different ids, even when several threads ask at the same moment.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The disk sync runs behind add_pending: a store that goes away at once must still leave every
// recording whole under its name, and retention deleting a WAV whose sync is still due is no error.
TEST(DictationStore, SyncBehindTheAddLeavesWholeFilesAndNoComplaint) {
  TempDir dir;
  dorlix::setup_logging(dir / "dorlix.log", false);
  const std::string wav = "RIFF" + std::string(64 * 1024, 'x');
  std::vector<std::string> ids;
  {
    DictationStore store(dir.path());
    for (int i = 0; i < 5; ++i) ids.push_back(store.add_pending(wav + std::to_string(i), 1.0).value());
    // Called right after the adds: the three oldest WAVs are deleted while their sync may still be
    // due, and then the store is destroyed at the end of the block.
    store.cleanup_old(2);
  }
  DictationStore reopened(dir.path());
  const auto records = reopened.list_recent();
  EXPECT_EQ(ids_of(records), (std::vector<std::string>{ids[4], ids[3]}));
  for (const auto& record : records) {
    const std::string id = record["id"];
    // The position in ids is also the digit that was appended to the content, so a WAV saved under
    // another record's name would be noticed.
    const auto at = std::find(ids.begin(), ids.end(), id) - ids.begin();
    EXPECT_EQ(read_file(reopened.audio_dir() / (id + ".wav")), wav + std::to_string(at));
  }
  // The exact set of names also rules out leftover temporary files and WAVs of the deleted
  // records.
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(reopened.audio_dir())) files.insert(entry.path().filename());
  EXPECT_EQ(files, (std::set<std::string>{"index.jsonl", ids[4] + ".wav", ids[3] + ".wav"}));

  reopened.add_pending(wav, 1.0);
  // Waits for the last add's sync, so that a complaint from it would already be in the log when it
  // is searched.
  reopened.wait_synced();
  dorlix::flush_logs();
  EXPECT_EQ(read_file(dir / "dorlix.log").find("dictation store:"), std::string::npos) << read_file(dir / "dorlix.log");
}
