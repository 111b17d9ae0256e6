/*
 * Checks what happens to recordings after something went wrong: journals left on disk by an
 * interrupted run, and retries of stored records. The tests put files and records in place by
 * hand, then call recover_interrupted_recordings() or retry_dictation() on a cycle from the
 * fixture. Recovery transcribes in the background and needs wait_idle() before its results are
 * read, while a retry returns its outcome as a pair of result and message or text.
 */
#include "audio/journal.h"
#include "dictation_fixture.h"

using namespace dorlix;
using namespace dorlix::test;

TEST_F(DictationTest, JournalLeftByACrashBecomesATranscribedRecord) {
  const auto journal = store->audio_dir() / "2026-12-14_05-00-00_000.pcm.part";
  // The journal is raw PCM without a header; the rate comes from the companion file written next.
  // At 16000 Hz, 64000 bytes make the 2 seconds named in the status below.
  write_file(journal, tone_pcm(2.0));
  write_file(journal_meta_path(journal), journal_meta_text(16000));
  groq.reply("POST", "/openai/v1/audio/transcriptions", 200, R"({"text": "Recovered words."})");
  auto& c = make_cycle();
  c.recover_interrupted_recordings();
  c.wait_idle();

  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_FALSE(std::filesystem::exists(journal_meta_path(journal)));
  EXPECT_TRUE(std::filesystem::exists(store->audio_dir() / "2026-12-14_05-00-00_000_recovered.wav"));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["status"], "ok");
  EXPECT_EQ(recs[0]["text"], "Recovered words.");
  EXPECT_EQ(seen.with("status:").front(), "status:done|↩ Відновлено запис 2с — розпізнаю у фоні|4000");
  EXPECT_EQ(seen.with("clipboard:").back(), "clipboard:Recovered words.");
  EXPECT_TRUE(seen.with("paste").empty()) << "a recovered text is never pasted";
}

TEST_F(DictationTest, RecoveryCanBeSwitchedOff) {
  cfg->set("recover_interrupted", false);
  const auto journal = store->audio_dir() / "2026-12-14_05-00-00_000.pcm.part";
  write_file(journal, tone_pcm(2.0));
  make_cycle().recover_interrupted_recordings();
  // Switched off means left alone: the journal is neither converted nor deleted.
  EXPECT_TRUE(std::filesystem::exists(journal));
  EXPECT_TRUE(records().empty());
}

TEST_F(DictationTest, RetryOfAMissingRecordOrFileChangesNothing) {
  auto& c = make_cycle();
  // No record has this id. The second half covers the other case, a record whose audio file is
  // gone.
  EXPECT_EQ(c.retry_dictation("2020-01-01_00-00-00_000"),
            std::make_pair(std::string("missing"), std::string("Запис не знайдено")));
  auto id = store->add_pending(write_wav(tone_pcm(1.0), 16000), 1.0).value();
  store->update(id, Json{{"status", "failed"}, {"error", "x"}});
  std::filesystem::remove(store->audio_dir() / store->get(id).value()["file"].get<std::string>());
  EXPECT_EQ(c.retry_dictation(id),
            std::make_pair(std::string("missing"), std::string("Аудіо-файл не знайдено на диску")));
  // The failed attempt must not overwrite the status set above.
  EXPECT_EQ(store->get(id).value()["status"], "failed");
  EXPECT_TRUE(groq.received().empty());
}

TEST_F(DictationTest, RetryReadsOnlyFilesInsideTheDictationsFolder) {
  auto& c = make_cycle();
  // A valid WAV, so a refusal can only come from where it lies and not from its content.
  write_file(data / "outside.wav", write_wav(tone_pcm(1.0), 16000));
  // The link's name is inside the folder but its target is not, so checking the name alone would
  // let it through.
  std::filesystem::create_symlink(data / "outside.wav", store->audio_dir() / "link.wav");
  const std::vector<std::string> outside_names = {"/etc/passwd", "../outside.wav", (data / "outside.wav").string(),
                                                  "link.wav"};
  for (const std::string& file : outside_names) {
    SCOPED_TRACE(file);
    const auto id = store->add_pending(write_wav(tone_pcm(1.0), 16000), 1.0).value();
    store->update(id, Json{{"status", "failed"}, {"file", file}});
    const auto [result, message] = c.retry_dictation(id);
    EXPECT_EQ(result, "failed");
    // Only the start of the message is fixed; the rest may differ between the cases.
    EXPECT_EQ(message.rfind("Не зміг прочитати WAV", 0), 0u) << message;
    EXPECT_EQ(store->get(id).value()["status"], "failed") << "the record is left as it was";
  }
  EXPECT_TRUE(groq.received().empty()) << "nothing outside the folder was read or sent";

  // A record written under another spelling of the data folder is still ours.
  const auto id = store->add_pending(write_wav(tone_pcm(1.0), 16000), 1.0).value();
  const auto name = std::filesystem::path(store->get(id).value()["file"].get<std::string>()).filename();
  // The path goes into the folder, out and in again, so it matches only after being resolved, not
  // when compared as text.
  store->update(id, Json{{"file", (data / "dictations" / ".." / "dictations" / name).string()}});
  EXPECT_EQ(c.retry_dictation(id).first, "ok");
}

TEST_F(DictationTest, RetryWithAClipboardThatDoesNotAnswerKeepsTheText) {
  auto& c = make_cycle();
  clipboard_works = false;
  const auto id = store->add_pending(write_wav(tone_pcm(1.0), 16000), 1.0).value();
  testing::internal::CaptureStdout();
  const auto [result, text] = c.retry_dictation(id);
  const std::string out = testing::internal::GetCapturedStdout();
  // The result reports the transcription, which succeeded; the clipboard failure shows only in the
  // console message and the status.
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(store->get(id).value()["text"], "Hello world.");
  EXPECT_NE(out.find("[!] Буфер обміну не відповів — текст збережено в історії."), std::string::npos);
  EXPECT_EQ(seen.last_status(), "status:error|Буфер недоступний — текст в історії|3000");
}
