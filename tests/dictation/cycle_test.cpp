/*
 * Runs whole dictations against a scripted microphone, a fake transcription service and a log of
 * outside effects, then checks what was stored, sent, shown and typed. Most tests set mic.pcm,
 * settings or flags, call dictate(), and read the outcome from records(), seen and
 * groq.received(). Tests that must act while a recording runs call make_cycle() and drive
 * _record_cycle() on a thread of their own. There the release event is created before the thread
 * starts, and the thread is joined and wait_idle() has returned before results are read. Event
 * strings are compared exactly, so they depend on the formats that the fixture writes.
 */
#include "dictation_fixture.h"

#include "core/log.h"

#include <gmock/gmock.h>

#include <QString>

#include <sstream>

using namespace dorlix;
using namespace dorlix::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(DictationTest, SpeechIsStoredTranscribedCopiedAndPasted) {
  mic.pcm = tone_pcm(1.0);
  dictate(0.5);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["status"], "ok");
  EXPECT_EQ(recs[0]["text"], "Hello world.");
  EXPECT_TRUE(std::filesystem::exists(store->audio_dir() / recs[0]["file"].get<std::string>()));

  // ElementsAre fixes both the number and the order of the beeps, so one extra beep anywhere in
  // the dictation fails here.
  EXPECT_THAT(seen.with("beep:"), ElementsAre("beep:880/120", "beep:660/100", "beep:1047/80", "beep:1319/80"));
  auto events = seen.all();
  // Gives the index of the first match, or events.size() when the event is absent. A missing event
  // therefore fails where it stands on the left of EXPECT_LT but would pass on the right. Each
  // link of the chain below reappears on the left of the next one, and the final usage event is
  // counted separately.
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("clipboard:Hello world."), at("sleep:120"));
  EXPECT_LT(at("sleep:120"), at("paste"));
  EXPECT_LT(at("paste"), at("usage:1")) << "the paste does not wait for the history and the usage count";
  EXPECT_EQ(seen.with("submit").size(), 0u);
  EXPECT_EQ(seen.with("status:").front(), "status:recording|● Запис...|0");
  // The text says 0.5 s although the microphone hands back 1.0 s of PCM: the figure follows how
  // long the recording was held, not the length of the audio.
  EXPECT_THAT(seen.all(), ::testing::Contains("status:transcribing|… Розпізнаю 0.5 с...|0"));
  EXPECT_EQ(seen.last_status(), "status:done|✓ Вставлено: Hello world.|2000");
  EXPECT_EQ(seen.with("usage:").size(), 1u) << "the user's own Groq key is counted";

  auto got = groq.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer gsk_test");
  EXPECT_EQ(got[0].fields.at("model"), "whisper-large-v3");
  EXPECT_EQ(got[0].files.at("file").content_type, "audio/wav");
}

// The spoken command must be gone from the clipboard, the status and the stored text alike. With
// auto_paste off the command is still cut, but no key is sent.
TEST_F(DictationTest, SpokenSendCommandIsCutAndSubmits) {
  struct Case {
    const char* name;
    bool auto_paste;
    std::vector<std::string> keys;
    std::string status;
  };
  const Case cases[] = {
      {"paste and submit", true, {"paste", "submit"}, "status:done|🚀 Відправлено: Hello world|2000"},
      {"clipboard only", false, {}, "status:done|✓ У буфері: Hello world|2000"},
  };
  groq.reply("POST", "/openai/v1/audio/transcriptions", 200, R"({"text": "Hello world send it"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the events are reset between passes; the store keeps its records, so front() below
    // stands for the dictation just made. Touching the vector without its mutex relies on
    // dictate() having joined the recording and waited for the transcription.
    seen.events.clear();
    cfg->set("auto_paste", c.auto_paste);
    mic.pcm = tone_pcm(1.0);
    dictate(0.5);
    std::vector<std::string> keys;
    // Keeps the two key events in the order they came, so the comparison also fails if submit is
    // sent before paste.
    for (auto& e : seen.all()) {
      if (e == "paste" || e == "submit") keys.push_back(e);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(seen.with("clipboard:").back(), "clipboard:Hello world");
    EXPECT_EQ(seen.last_status(), c.status);
    EXPECT_EQ(records().front()["status"], "ok");
    EXPECT_EQ(records().front()["text"], "Hello world");
  }
}

// A crash during the request must not lose the recording: when the request reaches the service,
// the WAV is whole under its name and the history has its record.
TEST_F(DictationTest, RecordingIsStoredBeforeTheRequestLeaves) {
  std::vector<Json> at_request;
  std::string wav_at_request;
  // The handler runs while the cycle is still waiting for its answer, so it sees the disk as a
  // crash at that moment would leave it. It only takes copies; the checks wait until dictate() has
  // returned.
  groq.on("POST", "/openai/v1/audio/transcriptions", [&](const Received&, httplib::Response& res) {
    at_request = store->list_recent();
    if (!at_request.empty()) wav_at_request = read_file(store->audio_dir() / at_request[0]["file"].get<std::string>());
    res.status = 200;
    res.set_content(R"({"text": "Stored first."})", "application/json");
  });
  mic.pcm = tone_pcm(1.0);
  dictate(0.5);
  ASSERT_EQ(at_request.size(), 1u);
  EXPECT_EQ(at_request[0]["status"], "pending");
  // Compared byte for byte with the full capture: the stored file holds everything the microphone
  // gave, including audio that trimming might leave out of the request.
  EXPECT_EQ(wav_at_request, write_wav(mic.pcm, 16000));
  EXPECT_EQ(records().front()["status"], "ok");
  EXPECT_EQ(records().front()["text"], "Stored first.");
}

// paste-latency reads this line: its steps come in the order they happened, and a key release
// shows up only when it is the one that ended this recording.
TEST_F(DictationTest, TraceLineFollowsTheDictationInOrder) {
  TempDir logs;
  setup_logging(logs / "dorlix.log", false);
  struct Case {
    const char* name;
    bool released_during_capture;
    const char* first_step;
  };
  const Case cases[] = {{"released now", true, "released"}, {"older release", false, "woke"}};
  mic.pcm = tone_pcm(1.0);
  auto& c = make_cycle();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Both marks are set before the recording starts and play the part of an earlier key release.
    // In the second case they are never renewed, so the trace has to open with "woke" and leave
    // them out.
    const auto release = flags.new_release_event();
    flags._release_seen = RecordingFlags::trace_now();
    flags._release_taken = RecordingFlags::trace_now();
    std::thread recording([&] { c._record_cycle(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The marks are renewed before release->set(), because setting the event ends the capture and
    // the cycle may read them from then on. The pause between them is what the grace step
    // measures.
    if (k.released_during_capture) {
      flags._release_seen = RecordingFlags::trace_now();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      flags._release_taken = RecordingFlags::trace_now();
    }
    release->set();
    recording.join();
    c.wait_idle();
  }
  // Log lines may still be buffered; without the flush the file read below could lack the last
  // trace.
  flush_logs();
  std::vector<std::string> lines;
  std::istringstream log(read_file(logs / "dorlix.log"));
  for (std::string line; std::getline(log, line);) {
    if (line.find("DEBUG dorlix.rec | trace t0=") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::string> names;
    // Each word after t0 has the form name=offset. For "woke=1200" the name is "woke" and the
    // offset 1200. Starting from zero also rejects a negative first offset.
    long long previous = 0;
    std::istringstream words(lines[i].substr(lines[i].find("t0=")));
    std::string word;
    words >> word;  // t0
    while (words >> word) {
      const auto equals = word.find('=');
      const long long at = std::stoll(word.substr(equals + 1));
      names.push_back(word.substr(0, equals));
      // curl's own steps are timed against the request's start; all others in marking order.
      EXPECT_GE(at, previous) << word;
      previous = at;
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), cases[i].first_step);
    // An absent step gets the index names.size(), so the loop below is a presence check. It comes
    // before the order checks, which would otherwise accept a missing right-hand step.
    auto index = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    for (const char* step : {"woke", "stopped", "stored", "request", "answer", "clipboard", "pasted", "recorded"}) {
      EXPECT_LT(index(step), static_cast<std::ptrdiff_t>(names.size())) << step << " in " << lines[i];
    }
    EXPECT_LT(index("stored"), index("request"));
    EXPECT_LT(index("clipboard"), index("pasted"));
    // The offsets are in microseconds: the 50 ms pause between the two marks must show as at least
    // 50000. sleep_for never sleeps shorter than asked, so the lower bound holds, while an upper
    // bound would depend on the machine's load.
    if (cases[i].released_during_capture) EXPECT_GE(std::stoll(lines[i].substr(lines[i].find("grace=") + 6)), 50000);
  }
}

// Each kind of failure must leave a failed record with a short error and its audio file, because
// the retry at the end needs both. An empty status in a case means that its final message is not
// checked.
TEST_F(DictationTest, FailedRequestsKeepTheRecordingForARetry) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string status;
  };
  const Case cases[] = {
      {"service error", [&] { groq.reply("POST", "/openai/v1/audio/transcriptions", 500, R"({"error": "boom"})"); },
       "status:error|Помилка API: 500|3000"},
      {"no connection", [&] { cfg->set("groq_base_url", "http://127.0.0.1:1"); },
       "status:error|Немає інтернету або Groq не відповідає|3000"},
      {"not json", [&] { groq.reply("POST", "/openai/v1/audio/transcriptions", 200, "<html>", "text/html"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.events.clear();
    // Restored before arrange(), since the "no connection" case points the setting at a local port
    // where no service is expected. A canned reply, by contrast, stays until the next one replaces
    // it.
    cfg->set("groq_base_url", groq.url());
    c.arrange();
    mic.pcm = tone_pcm(1.0);
    dictate(0.5);
    auto rec = records().front();
    EXPECT_EQ(rec["status"], "failed");
    EXPECT_FALSE(rec["error"].get<std::string>().empty());
    // The limit counts UTF-16 units, not bytes. A message of 200 Cyrillic letters takes 400 bytes
    // in UTF-8, so std::string::size() would reject it wrongly.
    EXPECT_LE(QString::fromStdString(rec["error"].get<std::string>()).size(), 200);
    EXPECT_TRUE(std::filesystem::exists(store->audio_dir() / rec["file"].get<std::string>()));
    EXPECT_TRUE(seen.with("clipboard:").empty()) << "the clipboard is untouched";
    EXPECT_EQ(seen.with("beep:").back(), "beep:300/350");
    if (!c.status.empty()) {
      EXPECT_EQ(seen.last_status(), c.status);
    }
  }

  // The service is back: the stored recording goes through.
  cfg->set("groq_base_url", groq.url());
  groq.reply("POST", "/openai/v1/audio/transcriptions", 200, R"({"text": "Retried."})");
  const std::string id = records().front()["id"];
  // Runs on the cycle that dictate() created and returns the outcome directly, so no wait_idle()
  // is needed before the checks.
  auto [result, text] = cycle->retry_dictation(id);
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(text, "Retried.");
  EXPECT_EQ(store->get(id).value()["status"], "ok");
  EXPECT_EQ(seen.with("clipboard:").back(), "clipboard:Retried.");
}

TEST_F(DictationTest, SilenceEndsAsEmptyWithoutARequest) {
  // 32000 zero bytes are 16000 samples of 16 bits, one second at the microphone's rate. The
  // recording is thus long enough to be judged by its content and not dropped as too short.
  mic.pcm = std::string(16000 * 2, '\0');
  dictate(0.5);
  auto rec = records().front();
  EXPECT_EQ(rec["status"], "empty");
  EXPECT_EQ(rec["error"], "silence");
  EXPECT_TRUE(groq.received().empty());
  EXPECT_EQ(seen.last_status(), "status:error|Тиша|1500");
  EXPECT_EQ(seen.with("beep:").back(), "beep:300/200");
  EXPECT_TRUE(seen.with("clipboard:").empty());
}

// Three ways to end with no record and no request. The first case holds for 0.1 s while the
// microphone offers a full second, so the hold time decides; the second holds long enough but gets
// only 3200 bytes, 0.1 s of audio.
TEST_F(DictationTest, DroppedRecordingsStoreNothing) {
  struct Case {
    const char* name;
    double hold_s;
    std::string pcm;
    bool cancel;
    std::string last;
  };
  const Case cases[] = {
      {"tap below min_seconds", 0.1, tone_pcm(1.0), false, "hide"},
      {"microphone gave 0.1 s", 0.6, tone_pcm(0.1), false, "status:error|Мікрофон не дав звуку — спробуй ще раз|2000"},
      {"cancelled", 0.6, tone_pcm(1.0), true, "status:recording|● Запис...|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.events.clear();
    mic.pcm = c.pcm;
    // Set before the recording starts and expected to be cleared by its end; a flag left standing
    // would drop the next dictation too.
    if (c.cancel) flags._cancelled = true;
    dictate(c.hold_s);
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(groq.received().empty());
    EXPECT_FALSE(flags._cancelled) << "a cancel applies to one recording only";
    auto events = seen.all();
    ASSERT_FALSE(events.empty());
    // Beeps may follow the last display change, so only status and hide events count. A cancelled
    // recording adds no status of its own, which leaves the "recording" one as the last.
    std::string last;
    for (auto& e : events) {
      if (e.rfind("status:", 0) == 0 || e == "hide") last = e;
    }
    EXPECT_EQ(last, c.last);
  }
}

TEST_F(DictationTest, FailedCaptureFreesTheMicrophoneAndEndsLockMode) {
  // start() throws, so no audio is ever captured and the hold time plays no part. The cycle has to
  // undo everything itself: close the device, release the lock, end lock mode and reset the start
  // time to zero.
  mic.fail_start = true;
  flags._lock_mode = true;
  dictate(0.1);
  EXPECT_EQ(seen.last_status(), "status:error|Помилка запису (див. dorlix.log)|3000");
  EXPECT_EQ(seen.with("beep:").back(), "beep:300/350");
  EXPECT_EQ(mic.aborted, 1);
  EXPECT_FALSE(flags._lock_mode);
  EXPECT_FALSE(cycle->recorder_busy());
  EXPECT_EQ(flags._record_started_at, 0.0);
  EXPECT_TRUE(records().empty());
}

TEST_F(DictationTest, HandsFreeRecordingIsJournaledAndEndsLockMode) {
  flags._lock_mode = true;
  mic.pcm = tone_pcm(1.0);
  dictate(0.5);
  EXPECT_EQ(seen.with("status:").front(), "status:recording|🔒 Запис (lock) — клікни Alt щоб зупинити|0");
  ASSERT_EQ(mic.journals.size(), 1u);
  ASSERT_TRUE(mic.journals[0].has_value());
  EXPECT_EQ(mic.journals[0]->parent_path(), store->audio_dir());
  // The name is date, time and milliseconds, as in 2026-12-14_05-00-00_000.pcm.part.
  EXPECT_THAT(mic.journals[0]->filename().string(),
              ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}_[0-9]{3}\.pcm\.part)"));
  EXPECT_EQ(mic.discarded, 1);
  EXPECT_FALSE(flags._lock_mode);

  // Without journaling the same recording passes no journal.
  cfg->set("recover_interrupted", false);
  // Set again because the first recording ended lock mode; the same cycle is reused, so the
  // changed setting must take effect without building a new one.
  flags._lock_mode = true;
  dictate(0.5);
  EXPECT_FALSE(mic.journals.back().has_value());
}

TEST_F(DictationTest, TimeLimitStopsARecordingNobodyReleases) {
  cfg->set("max_seconds", 0.6);
  flags._lock_mode = true;
  mic.pcm = tone_pcm(1.0);
  testing::internal::CaptureStdout();
  // A negative hold never sets the release event, so only max_seconds can end this recording. If
  // the limit did not work, the join inside dictate() would never return.
  dictate(-1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[!] Досягнуто ліміт тривалості, зупиняю."));
  EXPECT_FALSE(flags._lock_mode);
  EXPECT_EQ(records().front()["status"], "ok");
}

TEST_F(DictationTest, SecondRecordingWhileTheMicrophoneIsBusyIsRefused) {
  mic.pcm = tone_pcm(1.0);
  auto& c = make_cycle();
  auto release = flags.new_release_event();
  std::thread first([&] { c._record_cycle(); });
  while (!c.recorder_busy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called on the test's own thread once the first recording is seen holding the microphone. The
  // release event is set only further down, so a call that waited for it here would hang the test.
  c._record_cycle();  // returns at once
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  release->set();
  first.join();
  c.wait_idle();
  // The scripted microphone adds one entry per successful start(), so the size counts how often it
  // was opened.
  EXPECT_EQ(mic.journals.size(), 1u) << "the refused recording never touched the microphone";
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(DictationTest, TrailingSpaceReachesClipboardStoreAndPreview) {
  cfg->set("append_trailing_space", true);
  mic.pcm = tone_pcm(1.0);
  dictate(0.5);
  EXPECT_EQ(seen.with("clipboard:").back(), "clipboard:Hello world. ");
  EXPECT_EQ(records().front()["text"], "Hello world. ");
  EXPECT_EQ(seen.last_status(), "status:done|✓ Вставлено: Hello world. |2000");
}

// Up to 60 characters pass unchanged; longer texts keep 57 and gain "...", which makes 60 again.
// The letter ї takes two bytes in UTF-8, so 61 of them are 122 bytes, and a cut by bytes would
// keep too few or split a letter. A line break becomes a space.
TEST(DictationPreview, CutsLongTextsByCharacters) {
  struct Case {
    std::string text;
    std::string preview;
  };
  const std::string sixty(60, 'a');
  const Case cases[] = {
      {"два\nрядки", "два рядки"},
      {sixty, sixty},
      {std::string(100, 'b'), std::string(57, 'b') + "..."},
      {[] {
         std::string s;
         for (int i = 0; i < 61; ++i) s += "ї";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 57; ++i) s += "ї";
         return s + "...";
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(dictation_preview(c.text), c.preview);
}

// Ctrl+V after a failed clipboard write would paste the old contents, and a submit could send them.
TEST_F(DictationTest, ClipboardThatDoesNotAnswerSendsNoKeystroke) {
  // The fixture still logs the clipboard attempt but reports failure. auto_submit is on so that a
  // submit would be due if the failure were ignored.
  clipboard_works = false;
  cfg->set("auto_submit", true);
  mic.pcm = tone_pcm(1.0);
  testing::internal::CaptureStdout();
  dictate(0.5);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(seen.with("paste").empty());
  EXPECT_TRUE(seen.with("submit").empty());
  EXPECT_EQ(seen.last_status(), "status:error|Буфер недоступний — текст в історії|3000");
  EXPECT_THAT(out, HasSubstr("[!] Буфер обміну не відповів — текст збережено в історії."));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("[OK]")));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["status"], "ok") << "the text is in the history";
  EXPECT_EQ(recs[0]["text"], "Hello world.");
}

// The capture rate is fixed when the microphone opens; the setting changes only at the next start.
TEST_F(DictationTest, StoredWavCarriesTheCaptureRateNotTheCurrentSetting) {
  // Only the setting moves to 44100; the scripted microphone stays at 16000. A header written from
  // the setting would make the same samples play almost three times too fast.
  cfg->set("sample_rate", 44100);
  mic.pcm = tone_pcm(1.0);
  dictate(0.5);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const std::string wav = read_file(store->audio_dir() / recs[0]["file"].get<std::string>());
  EXPECT_EQ(parse_wav(wav).info.rate, 16000);
}

// Whenever the microphone lock is seen free, the finished recording's start time must already be
// gone: a recording started in that gap would otherwise lose its own.
TEST_F(DictationTest, StartTimeIsClearedBeforeTheMicrophoneIsFree) {
  cfg->set("min_seconds", 10.0);  // every recording is a tap: nothing is stored or sent
  mic.pcm = tone_pcm(0.1);
  auto& c = make_cycle();
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::thread watcher([&] {
    // Zero means that no recording is being followed. The start times used below begin at 1000, so
    // none of them can be mistaken for it.
    double busy_with = 0.0;  // the start time of the recording seen holding the lock
    while (!done) {
      const double before = flags._record_started_at.load();
      const bool busy = c.recorder_busy();
      const double after = flags._record_started_at.load();
      if (busy) {
        // Equal readings on both sides of the busy check tie the lock to one start time. If they
        // differ, a recording began or ended in between and the sample is ignored.
        if (before == after) busy_with = before;  // the lock belongs to that recording
      } else if (busy_with != 0.0) {
        // The lock was just seen free, so finding the old start time still in place means the lock
        // was released too early.
        if (flags._record_started_at.load() == busy_with) ++stale;
        busy_with = 0.0;
      }
    }
  });
  testing::internal::CaptureStdout();
  for (int i = 0; i < 2000; ++i) {
    // Every pass has its own start time, 1000, 1001 and so on, which lets the watcher tell one
    // recording from the next. The release is set beforehand, so each pass ends at once and the
    // gap is tried 2000 times.
    flags._record_started_at = 1000.0 + i;
    auto release = flags.new_release_event();
    release->set();
    c._record_cycle();
  }
  testing::internal::GetCapturedStdout();
  done = true;
  watcher.join();
  EXPECT_EQ(stale, 0);
}
