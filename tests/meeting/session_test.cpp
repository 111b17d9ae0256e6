/*
 * Exercises a meeting session from start to stop through the fixture: file names, the two sources,
 * retries and carried audio, shutdown, settings and echo removal. Tests that play audio share one
 * path: make and start a session, set the clock, feed a capture, wait for a line or a request,
 * stop, then compare what was shown, sent and written. The wait before each clock change matters,
 * because a line carries the time its piece was given. Where a table of cases checks recorded
 * lines, the lists are cleared and a new session is made for each row.
 */
#include "session_fixture.h"

#include "core/threads.h"

#include <gmock/gmock.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dorlix::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The name is first put through kernel_thread_name, because the kernel holds a shortened form of
// long names and "stt-Зустріч" would not be found by its full spelling.
bool has_thread(const std::string& name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), kernel_thread_name(name)) != names.end();
}

// Looks at the prefix only, so it finds a worker whatever its label is and however its name was
// shortened.
bool any_stt_thread() {
  for (const std::string& name : thread_names()) {
    if (name.rfind("stt-", 0) == 0) return true;
  }
  return false;
}

TEST_F(SessionTest, BothSourcesAreTranscribedIntoWindowAndFile) {
  MeetingSession& s = make();
  s.start();
  EXPECT_EQ(s.transcript_path().filename(), "meeting_2025-03-14_09-05.md");
  EXPECT_EQ(mic->spool_path(), dir.path() / "transcripts" / "meeting_2025-03-14_09-05.mic.pcm.part");
  EXPECT_EQ(system->spool_path(), dir.path() / "transcripts" / "meeting_2025-03-14_09-05.system.pcm.part");
  EXPECT_EQ(read_file(transcript_files_for(s.transcript_path()).id), s.meeting_id());
  EXPECT_THAT(seen_statuses(), ElementsAre("Пишу мікрофон + систему (Динаміки)"));
  // Each worker names itself once it runs.
  EXPECT_TRUE(wait_until([] { return has_thread("stt-Я") && has_thread("stt-Зустріч"); }));

  // The clock is set before the audio is fed and left alone until the line has arrived, which pins
  // the line's time to 09:05:07.
  clock = start_time() + 7;
  mic->say();
  ASSERT_TRUE(wait_lines(1));
  clock = start_time() + 9;
  system->say(2.0);
  ASSERT_TRUE(wait_lines(2));
  EXPECT_EQ(s.stop(), s.transcript_path());
  // Holds because stop() returned only after the workers had ended; a worker still busy past the
  // wait limit would show up here.
  EXPECT_FALSE(any_stt_thread());

  const auto got = seen_lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].role, "Я");
  EXPECT_EQ(got[0].ts, hms(start_time() + 7));
  // 1.2 s of speech and the 0.6 s closing pause. The system's 2.0 s below becomes 2.6 in the same
  // way.
  EXPECT_EQ(got[0].text, "мікрофон 1.8");
  EXPECT_EQ(got[1].role, "Зустріч");
  EXPECT_EQ(got[1].text, "система 2.6");
  EXPECT_EQ(transcript(), "# Зустріч 2025-03-14_09-05\n\n**Я** *[" + hms(start_time() + 7) +
                              "]*: мікрофон 1.8\n\n**Зустріч** *[" + hms(start_time() + 9) + "]*: система 2.6\n\n");

  const auto sent = svc.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer gsk_test");
  EXPECT_EQ(sent[0].fields.at("model"), "whisper-large-v3");
  EXPECT_EQ(sent[0].fields.at("temperature"), "0");
  EXPECT_EQ(sent[0].fields.at("language"), "uk");
  EXPECT_EQ(sent[0].fields.at("prompt"), "Дорлікс, Groq");
  EXPECT_TRUE(mic->stopped && system->stopped);
}

TEST_F(SessionTest, SystemCaptureAtItsOwnRateIsToldApart) {
  // Taken over when the capture starts, which passes 44100 on to the sink. The header must then
  // say 44100, and 79380 samples still come out as 1.8 s; under a header of 48000 they would read
  // as 1.7.
  system_rate = 44100;
  MeetingSession& s = make();
  s.start();
  system->say();
  ASSERT_TRUE(wait_lines(1));
  s.stop();
  EXPECT_EQ(wav_rate(svc.received().at(0).files.at("file").content), 44100);
  EXPECT_EQ(texts(), std::vector<std::string>{"система 1.8"});
}

TEST_F(SessionTest, WithoutSystemAudioTheMicrophoneRunsAlone) {
  // Thrown by the system factory. The session catches it, goes on with a null system() and reports
  // the reason on the console, while the status says only that system audio is unavailable.
  system_error = "немає монітора виводу";
  MeetingSession& s = make();
  s.start();
  EXPECT_EQ(s.system(), nullptr);
  EXPECT_THAT(seen_statuses(), ElementsAre("Пишу тільки мікрофон (системний звук недоступний)"));
  EXPECT_THAT(console_lines(), Contains("[!] Системний звук недоступний: немає монітора виводу"));
  mic->say();
  ASSERT_TRUE(wait_lines(1));
  s.stop();
  EXPECT_EQ(texts(), std::vector<std::string>{"мікрофон 1.8"});
}

TEST_F(SessionTest, SystemNotesReachTheWindowButNotTheFile) {
  MeetingSession& s = make();
  s.start();
  clock = start_time() + 3;
  // The notices exist only after start(), when the system factory has stored them. They are called
  // here on the test's own thread, so the lines are there without waiting.
  on_warning("Системний звук мовчить");
  on_device_change("Навушники");
  s.stop();
  const auto got = seen_lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].role, "AI");
  EXPECT_EQ(got[0].ts, hms(start_time() + 3));
  EXPECT_EQ(got[0].text, "Системний звук мовчить");
  EXPECT_EQ(got[1].text, "Пристрій виводу змінився — пишу «Навушники».");
  EXPECT_EQ(seen_statuses().back(), "Пишу мікрофон + систему (Навушники)");
  // Neither note is in the file, and a meeting without speech still leaves its heading behind.
  EXPECT_EQ(transcript(), "# Зустріч 2025-03-14_09-05\n\n");
}

TEST_F(SessionTest, FailedMicrophoneStartWindsDownAndRaises) {
  mic_error = "Мікрофон зайнятий";
  MeetingSession& s = make();
  try {
    s.start();
    FAIL() << "start did not raise";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Мікрофон зайнятий");
  }
  // The failed start has to end its workers itself, as the test never calls stop().
  EXPECT_FALSE(any_stt_thread());
  EXPECT_FALSE(s.running());
  EXPECT_EQ(system, nullptr) << "system audio is not started after the microphone failed";
  // The transcript and its id file are made before the microphone starts, so both are there even
  // though no audio was taken.
  EXPECT_EQ(read_file(s.transcript_path()), "# Зустріч 2025-03-14_09-05\n\n");
  EXPECT_EQ(read_file(transcript_files_for(s.transcript_path()).id), s.meeting_id());
}

TEST_F(SessionTest, TwoMeetingsInOneMinuteGetTheirOwnFiles) {
  MeetingSession& first = make();
  first.start();
  // Path and id are copied because the second make() destroys the first session and leaves the
  // reference dangling.
  const auto first_path = first.transcript_path();
  const auto first_id = first.meeting_id();
  first.stop();
  MeetingSession& second = make();
  second.start();
  EXPECT_EQ(first_path.filename(), "meeting_2025-03-14_09-05.md");
  // The clock has not moved, so both meetings ask for the same name and the second gets the suffix
  // _2. Its spool takes the same stem, which keeps the first meeting's audio from being
  // overwritten.
  EXPECT_EQ(second.transcript_path().filename(), "meeting_2025-03-14_09-05_2.md");
  EXPECT_EQ(mic->spool_path().filename(), "meeting_2025-03-14_09-05_2.mic.pcm.part");
  EXPECT_NE(second.meeting_id(), first_id);
}

TEST_F(SessionTest, RateLimitWaitsTwoThenFourSecondsAndCarriesThePiece) {
  std::atomic<int> calls{0};
  set_answer([&](int rate, std::size_t samples, httplib::Response& res) {
    // The first two requests fail, and with them the first piece: it is tried twice, with a pause
    // after each refusal, and then carried. The third request is the one for the joined audio.
    if (++calls <= 2) {
      res.status = 429;
      return;
    }
    res.set_content(R"({"text": "разом )" + std::to_string(samples / rate) + "\"}", "application/json");
  });
  MeetingSession& s = make();
  s.start();
  clock = start_time() + 10;
  mic->say();
  ASSERT_TRUE(wait_requests(2));
  // The console line is written once the piece is given up, so after it both pauses are recorded
  // and the clock may move.
  ASSERT_TRUE(wait_until([&] { return console_lines().size() >= 1; }));
  EXPECT_THAT(seen_pauses(), ElementsAre(2.0, 4.0));
  EXPECT_THAT(console_lines(),
              ElementsAre("[!] Транскрипція не вдалась (429 (ліміт запитів)) — шматок «Я» піде з наступним"));
  EXPECT_TRUE(seen_lines().empty());

  clock = start_time() + 20;
  mic->say(3.4);
  ASSERT_TRUE(wait_lines(1));
  s.stop();
  const auto sent = svc.received();
  ASSERT_EQ(sent.size(), 3u);
  // The carried 1.8 s go out in front of the new 4 s, under the carried piece's time.
  EXPECT_EQ(wav_samples(sent[2].files.at("file").content), (18u + 40u) * 1600u);
  // The integer division in the reply turns 92800 samples at 16000 Hz, 5.8 s, into 5. One line
  // stands for both pieces.
  const auto got = seen_lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "разом 5");
  EXPECT_EQ(got[0].ts, hms(start_time() + 10));
}

TEST_F(SessionTest, LongOutageCapsTheCarryAndSendsItWithTheNewestPiece) {
  // Set before make(), as the session takes its settings when it is built. Loud audio without a
  // pause is then cut by length alone, at 50 s.
  cfg.set("meeting", Json{{"chunk_max_seconds", 50}});
  std::atomic<bool> down{true};
  set_answer([&](int rate, std::size_t samples, httplib::Response& res) {
    if (down) {
      res.status = 503;
      return;
    }
    res.set_content(R"({"text": "назад )" + std::to_string(samples / rate) + "\"}", "application/json");
  });
  MeetingSession& s = make();
  s.start();
  // Pieces of 50 s each; the outage eats the first six.
  for (int n = 1; n <= 6; ++n) {
    clock = start_time() + 60.0 * n;
    mic->play(50, LOUD);
    ASSERT_TRUE(wait_requests(static_cast<std::size_t>(n)));
    // Waiting for the failure to be reported, and not just for the request, makes sure the piece
    // is in the carry before the next one comes.
    ASSERT_TRUE(wait_until([&] { return console_lines().size() >= static_cast<std::size_t>(n); }));
  }
  const auto sent = svc.received();
  std::vector<std::size_t> seconds;
  for (const auto& request : sent) seconds.push_back(wav_samples(request.files.at("file").content) / 16000);
  // The carry grows to 200 s, the first four pieces. The fifth request sends 200 + 50 and fails,
  // the new piece does not fit and is given up, and the sixth repeats this with the same 200 s.
  EXPECT_THAT(seconds, ElementsAre(50, 100, 150, 200, 250, 250));
  // Each piece the capped carry could not take is one placeholder, at that piece's time.
  ASSERT_TRUE(wait_lines(2));
  const auto placeholders = seen_lines();
  ASSERT_EQ(placeholders.size(), 2u);
  EXPECT_EQ(placeholders[0].text, "[шматок не розпізнано: сервіс розпізнавання довго недоступний]");
  EXPECT_EQ(placeholders[0].ts, hms(start_time() + 300));
  EXPECT_EQ(placeholders[1].ts, hms(start_time() + 360));

  down = false;
  clock = start_time() + 420;
  mic->play(50, LOUD);
  ASSERT_TRUE(wait_lines(3));
  s.stop();
  ASSERT_EQ(svc.received().size(), 7u);
  EXPECT_EQ(wav_samples(svc.received().back().files.at("file").content), 250u * 16000u);
  EXPECT_EQ(seen_lines().back().text, "назад 250");
  // The joined audio starts with the first piece, so its line is dated 60 s in, although it is
  // shown after the placeholders for 300 and 360.
  EXPECT_EQ(seen_lines().back().ts, hms(start_time() + 60));
  EXPECT_THAT(transcript(), HasSubstr("]*: [шматок не розпізнано: сервіс розпізнавання довго недоступний]\n\n"));
}

// A server that takes each connection and closes it without a word.
class DroppingServer {
 public:
  DroppingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 8);
    // The address was bound with port 0, which lets the system choose a free port; getsockname
    // tells which one.
    socklen_t size = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        // Takes in part of the request and then closes, so the client has connected and sent but
        // gets no response at all.
        char buffer[4096];
        ::recv(connection, buffer, sizeof(buffer), 0);
        ::close(connection);
      }
    });
  }
  // On Linux the shutdown makes a blocked accept fail, which ends the loop. Without it the join
  // could wait forever.
  ~DroppingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(SessionTest, FailedRequestsAreCarriedAndNamedAtStop) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    // Null where the wording comes from the HTTP client; such a row checks only the fixed text
    // around it.
    const char* error;  // as the console and the last line name it
  };
  const Case cases[] = {
      {"server error", 500, R"({"error": "boom"})", "HTTP 500"},
      {"not JSON", 200, "<html>gateway</html>", "сервіс розпізнавання повернув не JSON (HTTP 200)"},
      {"dropped connection", 0, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lists last for the whole test, so an old console line would end the wait below before
    // the new request had failed.
    lines.clear();
    console.clear();
    // Declared inside the loop, so it ends with the row; the session is reset before that and
    // never outlives the server it talks to.
    DroppingServer dropping;
    if (c.status == 0) {
      cfg.set("groq_base_url", dropping.url());
    } else {
      cfg.set("groq_base_url", svc.url());
      set_answer([&](int, std::size_t, httplib::Response& res) {
        res.status = c.status;
        res.set_content(c.body, "text/html");
      });
    }
    MeetingSession& s = make();
    s.start();
    // The piece is dated 30 s in and stop comes at 40. The closing line must show 30, the time of
    // the lost speech.
    clock = start_time() + 30;
    mic->say();
    ASSERT_TRUE(wait_until([&] { return console_lines().size() >= 1; }));
    clock = start_time() + 40;
    s.stop();
    const auto said = console_lines();
    // Still one console line after stop: the second failure is told by the transcript line
    // instead. That line gives the lost 1.8 s as 2.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said[0], HasSubstr("[!] Транскрипція не вдалась ("));
    EXPECT_THAT(said[0], HasSubstr(") — шматок «Я» піде з наступним"));
    // At stop the carry is tried once more; its failure leaves a line saying what was lost.
    const auto got = seen_lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ts, hms(start_time() + 30));
    if (c.error) {
      EXPECT_EQ(said[0], std::string("[!] Транскрипція не вдалась (") + c.error + ") — шматок «Я» піде з наступним");
      EXPECT_EQ(got[0].text, std::string("[2 с не розпізнано: ") + c.error + "]");
    } else {
      EXPECT_THAT(got[0].text, ::testing::StartsWith("[2 с не розпізнано: "));
    }
    session.reset();
  }
}

TEST_F(SessionTest, RunsOfOneCharacterAreCollapsed) {
  set_answer([](int, std::size_t, httplib::Response& res) {
    // 50 hyphens go in and three come out, with the spaces and words around them untouched.
    res.set_content(R"({"text": "Ну )" + std::string(50, '-') + " добре\"}", "application/json");
  });
  MeetingSession& s = make();
  s.start();
  mic->say();
  ASSERT_TRUE(wait_lines(1));
  s.stop();
  EXPECT_EQ(texts(), std::vector<std::string>{"Ну --- добре"});
}

TEST_F(SessionTest, PiecesQueuedAtStopAreTranscribedBeforeStopReturns) {
  std::atomic<int> calls{0};
  // A copy of the fixture's usual reply, taken before set_answer replaces it, so the new reply can
  // delay and then hand over to it.
  auto plain = answer;
  set_answer([&, plain](int rate, std::size_t samples, httplib::Response& res) {
    // The first request is slow, so the later pieces are still queued when stop comes.
    if (++calls == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    plain(rate, samples, res);
  });
  MeetingSession& s = make();
  s.start();
  mic->say();
  ASSERT_TRUE(wait_requests(1));
  mic->say();
  mic->say();
  mic->play(1.2, LOUD);  // no closing pause: only the stop's flush cuts it
  s.stop();
  double total = 0;
  for (const std::string& text : texts()) total += std::stod(text.substr(text.find(' ') + 1));
  // Only the sum is compared, 6.6 s, so the check holds however the queued audio is divided into
  // requests. Lost or repeated audio would change it.
  EXPECT_DOUBLE_EQ(total, 1.8 * 3 + 1.2);
  const std::string file = transcript();
  // A transcript line has six asterisks, four around the speaker and two around the time, so this
  // counts the lines in the file.
  EXPECT_EQ(std::count(file.begin(), file.end(), '*') / 6, static_cast<long>(texts().size()));
}

TEST_F(SessionTest, TranscriptWriteFailureKeepsTheMeetingGoing) {
  MeetingSession& s = make();
  s.start();
  std::filesystem::remove(s.transcript_path());
  // A directory in the transcript's place makes the write fail. Once it is removed, the next line
  // creates the file anew.
  std::filesystem::create_directory(s.transcript_path());
  mic->say();
  ASSERT_TRUE(wait_lines(1));
  std::filesystem::remove(s.transcript_path());
  mic->say(2.0);
  ASSERT_TRUE(wait_lines(2));
  s.stop();
  EXPECT_THAT(texts(), ElementsAre("мікрофон 1.8", "мікрофон 2.6"));
  const auto said = console_lines();
  // One warning for the one failed write. The line it concerns was still shown in the window.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], HasSubstr("[!] Не записалось у файл: "));
  EXPECT_THAT(said[0], HasSubstr(s.transcript_path().string()));
  EXPECT_THAT(transcript(), HasSubstr("мікрофон 2.6"));
}

TEST_F(SessionTest, LinesOfAWorkerThatOutlivedStopReachTheWindowOnly) {
  std::atomic<bool> release{false};
  auto plain = answer;
  set_answer([&, plain](int rate, std::size_t samples, httplib::Response& res) {
    // Holds the worker inside its request until the test lets go, which is well past the 0.1 s
    // that stop() waits for it.
    wait_until([&] { return release.load(); });
    plain(rate, samples, res);
  });
  MeetingSession::Options options;
  options.worker_wait_s = 0.1;
  MeetingSession& s = make(options);
  s.start();
  mic->say();
  ASSERT_TRUE(wait_requests(1));
  s.stop();
  release = true;
  session.reset();  // the late worker keeps what it needs alive on its own
  ASSERT_TRUE(wait_lines(1));
  // The worker calls back into the fixture and the reply reads the local release, so the test must
  // not end before the thread has.
  ASSERT_TRUE(wait_until([] { return !any_stt_thread(); }));
  EXPECT_EQ(texts(), std::vector<std::string>{"мікрофон 1.8"});
  // The path is spelled out because the session, which transcript() asks for it, is gone. The late
  // line must not be in the file.
  EXPECT_EQ(read_file(dir.path() / "transcripts" / "meeting_2025-03-14_09-05.md"), "# Зустріч 2025-03-14_09-05\n\n");
}

TEST_F(SessionTest, CrosstalkModeTakesOnlyTheThreeModes) {
  struct Case {
    const char* asked;
    const char* mode;
  };
  // An unknown or empty name asked for here means strict. The same "loud" in the config gives the
  // default smart instead.
  const Case cases[] = {{"strict", "strict"}, {"loud", "strict"}, {"", "strict"}, {"off", "off"}, {"smart", "smart"}};
  MeetingSession& s = make();
  EXPECT_EQ(s.crosstalk_mode(), "smart");
  for (const Case& c : cases) {
    s.set_crosstalk_mode(c.asked);
    EXPECT_EQ(s.crosstalk_mode(), c.mode) << c.asked;
  }
}

TEST_F(SessionTest, LanguageIsNormalisedFromSettingsAndChanges) {
  struct Case {
    Json meeting;
    const char* meeting_language;
    const char* language;
    const char* expected;
  };
  // The first usable value wins, in the order primary_language, language of the meeting map,
  // meeting_language, language, and then "uk". Blank strings and wrong types are passed over, but
  // "auto" is an answer: it gives an empty language and does not fall through to "de".
  const Case cases[] = {
      {Json::object(), "", "", "uk"},
      {Json{{"primary_language", "uk/ru"}, {"language", "en"}}, "", "", "uk"},
      {Json{{"language", " EN "}}, "pl", "de", "en"},
      {Json{{"primary_language", "  "}}, "pl", "de", "pl"},
      {Json{{"language", "auto"}}, "", "de", ""},
      {Json{{"language", "multi"}}, "", "", "multi"},
      {Json{{"primary_language", 7}, {"language", Json::array()}}, "", "de", "de"},
  };
  for (const Case& c : cases) {
    cfg.set("meeting", c.meeting);
    cfg.set("meeting_language", c.meeting_language);
    cfg.set("language", c.language);
    // The language is settled when the session is built; no start is needed.
    EXPECT_EQ(make().language(), c.expected) << c.meeting.dump();
  }
  MeetingSession& s = make();
  struct Change {
    const char* code;
    const char* language;
    const char* whisper;
    bool prompt;
  };
  // "auto" and "multi" both send no language to the recogniser, yet language() keeps "multi"
  // apart. The vocabulary prompt goes only with a definite language.
  const Change changes[] = {
      {" UK ", "uk", "uk", true}, {"uk/ru", "uk", "uk", true},   {"auto", "", "", false},
      {"", "", "", false},        {"multi", "multi", "", false},
  };
  for (const Change& c : changes) {
    s.set_language(c.code);
    EXPECT_EQ(s.language(), c.language) << c.code;
    EXPECT_EQ(s.whisper_language(), c.whisper) << c.code;
    EXPECT_EQ(s.stt_prompt().has_value(), c.prompt) << c.code;
  }
}

TEST_F(SessionTest, RequestsCarryTheNormalisedLanguageAndNoPromptWithoutOne) {
  cfg.set("meeting", Json{{"language", "uk/ru"}});
  MeetingSession& s = make();
  s.start();
  mic->say();
  ASSERT_TRUE(wait_requests(1));
  // Changed only after the first request has arrived, so that one still carries "uk" and the
  // change shows in a running meeting.
  s.set_language("auto");
  mic->say();
  ASSERT_TRUE(wait_requests(2));
  s.stop();
  const auto sent = svc.received();
  EXPECT_EQ(sent[0].fields.at("language"), "uk");
  // With no language the fields are left out, not sent empty.
  EXPECT_EQ(sent[1].fields.count("language"), 0u);
  EXPECT_EQ(sent[1].fields.count("prompt"), 0u);
}

TEST_F(SessionTest, SettingsOfTheWrongTypeFallBackToDefaults) {
  cfg.set("meeting", Json{{"model", 3},
                          {"mic_label", Json::array()},
                          {"silence_seconds", "long"},
                          {"chunk_max_seconds", -1},
                          {"crosstalk_mode", "loud"},
                          {"auto_summary", "yes"}});
  cfg.set("stt_model", "whisper-large-v3-turbo");
  MeetingSession& s = make();
  // A reference into the session, so it must not be used after the make() at the end of the test,
  // which replaces that session.
  const MeetingSettings& got = s.settings();
  // The meeting's own model is a number and is ignored, so the general stt_model applies before
  // any built-in default.
  EXPECT_EQ(got.model, "whisper-large-v3-turbo");
  EXPECT_EQ(got.mic_label, "Я");
  EXPECT_EQ(got.silence_seconds, 0.6);
  EXPECT_EQ(got.chunk_max_seconds, 8);
  EXPECT_EQ(s.crosstalk_mode(), "smart");
  EXPECT_TRUE(got.auto_summary);
  cfg.set("meeting", "not a map");
  EXPECT_EQ(make().settings().system_label, "Зустріч");
}

TEST_F(SessionTest, MicrophoneEchoOfTheSystemChannelIsRemoved) {
  struct Case {
    const char* name;
    const char* mic;
    std::vector<std::string> shown;
  };
  // The first row loses only the sentence the system channel already said. The second is kept
  // although both its words are in the system line, as two words are too few to count as echo.
  const Case cases[] = {
      {"echo then own words", "Ми плануємо запуск у березні. Я згоден.", {"Я згоден."}},
      {"two words never echo", "Запуск березні.", {"Запуск березні."}},
      {"all echo", "Ми плануємо запуск у березні наступного року!", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    console.clear();
    MeetingSession& s = make();
    s.start();
    // Lines are put in directly with their own times, so neither audio nor the clock plays a part.
    // The system line has to come first, as the microphone's is compared with what was already
    // said.
    s._emit("Зустріч", start_time() + 100, "ми плануємо запуск у березні наступного року");
    s._emit("Я", start_time() + 105, c.mic);
    s.stop();
    std::vector<std::string> mic_lines;
    for (const Line& line : seen_lines()) {
      if (line.role == "Я") mic_lines.push_back(line.text);
    }
    EXPECT_EQ(mic_lines, c.shown);
    for (const std::string& text : c.shown) EXPECT_THAT(transcript(), HasSubstr("]*: " + text + "\n"));
    EXPECT_EQ(transcript().find("**Я**") != std::string::npos, !c.shown.empty());
    session.reset();
  }
  // The console was cleared for each row, so this is the message of the last one, where the whole
  // line was echo.
  EXPECT_THAT(console_lines(), Contains("[i] Луна відфільтрована: Ми плануємо запуск у березні наступного року!"));
}

TEST_F(SessionTest, EchoNeedsSmartModeAndARecentSystemLine) {
  struct Case {
    const char* name;
    const char* mode;
    double mic_delay_s;
    bool kept;
  };
  // The limit lies somewhere from 5 to 21 s. At -3 the microphone line is dated before the system
  // line but handled after it, and still counts as echo.
  const Case cases[] = {
      {"smart, 5 s later", "smart", 5, false},    {"smart, 21 s later", "smart", 21, true},
      {"smart, said before", "smart", -3, false}, {"strict leaves text alone", "strict", 5, true},
      {"off leaves text alone", "off", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    MeetingSession& s = make();
    s.set_crosstalk_mode(c.mode);
    s._emit("Зустріч", start_time() + 100, "Ми плануємо запуск у березні наступного року.");
    s._emit("Я", start_time() + 100 + c.mic_delay_s, "Ми плануємо запуск у березні.");
    // The system line is always shown, so 2 means the microphone's was kept and 1 that it was
    // dropped.
    EXPECT_EQ(seen_lines().size(), c.kept ? 2u : 1u);
  }
}

TEST_F(SessionTest, EnginePlaceholdersAreNeverTakenForEcho) {
  // Both sources in one outage end with the same note; the system's must not swallow the
  // microphone's as echo, so the microphone's last attempt waits until the system's has failed.
  std::atomic<int> system_calls{0};
  std::atomic<int> mic_calls{0};
  set_answer([&](int rate, std::size_t, httplib::Response& res) {
    // The rate is tested first, so only microphone requests are counted. The second of them is the
    // last attempt, made at stop.
    if (rate == 16000 && ++mic_calls == 2) {
      wait_until([&] { return system_calls.load() >= 2; });
      // The system request is counted before its reply goes out, so this leaves time for its note
      // to be shown first.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (rate != 16000) ++system_calls;
    res.status = 500;
  });
  MeetingSession& s = make();
  s.start();
  system->say();
  mic->say();
  // Both first attempts have failed and both pieces are carried before stop begins, which makes
  // the second request of each source its last.
  ASSERT_TRUE(wait_until([&] { return console_lines().size() >= 2; }));
  s.stop();
  const auto got = seen_lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].role, "Зустріч");
  EXPECT_EQ(got[1].role, "Я");
  EXPECT_EQ(got[1].text, "[2 с не розпізнано: HTTP 500]");
}

}  // namespace
}  // namespace dorlix::test
