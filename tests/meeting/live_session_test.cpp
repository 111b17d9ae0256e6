/*
 * Runs a meeting session against a fake streaming client to check when audio goes out live, when
 * the meeting falls back to recognising pieces, and what reaches the transcript. The session gets
 * the client from a factory set up in make_live(), and the fixture keeps a plain pointer to it.
 * say() on the fake microphone or system pushes audio through the session into the client, whose
 * log of calls the tests compare; the service's replies are played by calling the client's
 * callbacks by hand. A refused open or a fatal callback moves both sources to pieces for the rest
 * of the meeting. Settings such as the refused roles and the system rate have to be in place
 * before the session is made.
 */
#include "session_fixture.h"

#include "meeting/live_client.h"
#include "transcript/transcript_parser.h"

#include <gmock/gmock.h>

#include <map>
#include <set>

namespace dorlix::test {
namespace {

using ::testing::ElementsAre;

// A live client that records what the meeting asks of it and lets the test play the service.
class FakeLiveClient : public LiveClient {
 public:
  // The attempt is logged even when it is refused, so a test can tell a refused role from one that
  // was never tried.
  bool open(const std::string& role, int rate) override {
    std::lock_guard lock(mutex);
    calls.push_back("open " + role + " " + std::to_string(rate));
    return refuse.count(role) == 0;
  }
  // Counts samples, not bytes, and stays out of `calls`, so the log holds only the order of
  // control calls.
  void send(const std::string& role, std::span<const std::int16_t> block) override {
    std::lock_guard lock(mutex);
    sent[role] += block.size();
  }
  void set_language(const std::string& code) override {
    std::lock_guard lock(mutex);
    calls.push_back("language " + code);
  }
  // Plays a service that completes its last phrase when the stream is closed. The lock is released
  // before the callback because that runs into the session, and std::mutex would deadlock if the
  // same thread came back to this client.
  void close_role(const std::string& role) override {
    {
      std::lock_guard lock(mutex);
      calls.push_back("close_role " + role);
    }
    if (role == "Я" && !pending.empty()) callbacks.on_final(role, pending_time, pending);
  }
  void close() override {
    std::lock_guard lock(mutex);
    calls.push_back("close");
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // A role that has sent nothing gives 0, as operator[] creates its entry on first use.
  std::size_t samples_of(const std::string& role) {
    std::lock_guard lock(mutex);
    return sent[role];
  }

  LiveCallbacks callbacks;
  std::string language;
  std::set<std::string> refuse;
  std::string pending;  // the microphone's unfinished phrase, emitted at close_role
  double pending_time = 0;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<std::string, std::size_t> sent;
};

class LiveSessionTest : public SessionTest {
 protected:
  // The blanks around the key are deliberate input: the factory has to receive "dg_key" without
  // them.
  LiveSessionTest() { cfg.set("deepgram_api_key", " dg_key "); }

  MeetingSession& make_live() {
    MeetingSession::Options options;
    // The factory runs while the session is being constructed. The session then owns the client,
    // so `live` is borrowed and stops being valid when the session is reset or replaced.
    options.live_factory = [this](const std::string& key, const std::string& language, LiveCallbacks callbacks) {
      auto client = std::make_unique<FakeLiveClient>();
      client->callbacks = std::move(callbacks);
      client->language = language;
      client->refuse = refuse;
      live_key = key;
      live = client.get();
      return client;
    };
    return make(std::move(options));
  }

  // Stays null when the factory was not called, which is how the last test sees that no client was
  // made.
  FakeLiveClient* live = nullptr;
  std::string live_key;
  std::set<std::string> refuse;
};

// The workers that recognise pieces are told by the "stt-" prefix of their thread names.
bool stt_thread_running() {
  for (const std::string& name : thread_names()) {
    if (name.rfind("stt-", 0) == 0) return true;
  }
  return false;
}

TEST_F(LiveSessionTest, AudioStreamsLiveAndFinalsAreEmitted) {
  system_rate = 44100;
  MeetingSession& s = make_live();
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live_key, "dg_key");
  EXPECT_EQ(live->language, "uk");
  s.start();
  EXPECT_TRUE(s.live_mode());

  mic->say();
  system->say();
  mic->say();
  // One say() is 18 blocks of a tenth of a second, 1.8 seconds in all. That gives 1600 samples a
  // block at 16000 Hz and 4410 at 44100 Hz, so the two microphone phrases make 57600 samples.
  EXPECT_EQ(live->samples_of("Я"), 2u * 18u * 1600u);
  EXPECT_EQ(live->samples_of("Зустріч"), 18u * 4410u);
  // Each role opens once, at its first block, at the rate its capture set.
  EXPECT_THAT(live->seen(), ElementsAre("open Я 16000", "open Зустріч 44100"));

  live->callbacks.on_partial("Я", start_time() + 2, "добрий");
  // The run of twenty exclamation marks has to come out as three, so live text goes through the
  // same kind of clean-up before it is shown and written.
  live->callbacks.on_final("Я", start_time() + 2, "Добрий день" + std::string(20, '!'));
  // This phrase is still open when the meeting stops. It arrives during close_role, so the
  // transcript must accept lines until the roles are closed.
  live->pending = "Як справи?";
  live->pending_time = start_time() + 4;
  s.set_language("EN");
  EXPECT_FALSE(stt_thread_running()) << "no piece workers while the meeting streams";
  s.stop();

  // Both roles are closed before the client, which gives their last phrases a chance to arrive.
  // The language code reaches the client in lower case.
  EXPECT_THAT(live->seen(), ElementsAre("open Я 16000", "open Зустріч 44100", "language en", "close_role Я",
                                        "close_role Зустріч", "close"));
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(partials[0].ts, hms(start_time() + 2));
  EXPECT_EQ(partials[0].text, "добрий");
  EXPECT_THAT(texts(), ElementsAre("Добрий день!!!", "Як справи?"));
  EXPECT_EQ(svc.received().size(), 0u);
  EXPECT_EQ(transcript(), "# Зустріч 2025-03-14_09-05\n\n**Я** *[" + hms(start_time() + 2) +
                              "]*: Добрий день!!!\n\n**Я** *[" + hms(start_time() + 4) + "]*: Як справи?\n\n");
}

TEST_F(LiveSessionTest, ARefusedConnectionFallsBackToPiecesAtOnce) {
  // Only the microphone is refused, yet the system must follow it into pieces.
  refuse = {"Я"};
  MeetingSession& s = make_live();
  s.start();
  mic->say();
  EXPECT_FALSE(s.live_mode());
  ASSERT_TRUE(wait_lines(1));
  // The answer names the source and the piece's length. 1.8 seconds is the whole phrase, so the
  // blocks that met the refusal were not lost.
  EXPECT_EQ(texts(), std::vector<std::string>{"мікрофон 1.8"}) << "the first block already goes to the chunker";
  // The system channel never tries the live service once the meeting has fallen back.
  system->say();
  ASSERT_TRUE(wait_lines(2));
  s.stop();
  EXPECT_THAT(live->seen(), ElementsAre("open Я 16000", "close"));
  EXPECT_THAT(seen_statuses(), ElementsAre("Пишу мікрофон + систему (Динаміки)",
                                           "Живий транскрипт недоступний — пишу шматками (не вдалося підключитись). "
                                           "Чистовий текст буде повним."));
}

TEST_F(LiveSessionTest, ALostConnectionSwitchesOnceAndNeverBack) {
  MeetingSession& s = make_live();
  s.start();
  mic->say();
  ASSERT_EQ(live->samples_of("Я"), 18u * 1600u);
  // Three reports of failure, two through the callbacks and one straight into the session. Only
  // the first may act, so the status keeps "timed out" and the later reason does not appear.
  live->callbacks.on_fatal("Я", "timed out");
  live->callbacks.on_fatal("Зустріч", "timed out");
  s._dg_fatal("Я", "знову");
  EXPECT_FALSE(s.live_mode());
  // The workers start only with the switch, on their own threads, so the test polls for them.
  EXPECT_TRUE(wait_until(stt_thread_running));
  mic->say();
  // One at a time: a system line emitted first would make the microphone's look like its echo.
  ASSERT_TRUE(wait_lines(1));
  system->say();
  ASSERT_TRUE(wait_lines(2));
  s.stop();
  EXPECT_EQ(live->samples_of("Я"), 18u * 1600u) << "after the switch no audio goes live";
  EXPECT_EQ(live->samples_of("Зустріч"), 0u);
  const auto statuses = seen_statuses();
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                          [](const std::string& s) { return s.find("Живий транскрипт") == 0; }),
            1);
  EXPECT_EQ(statuses.back(), "Живий транскрипт недоступний — пишу шматками (timed out). Чистовий текст буде повним.");
  // After the switch the routers flush their chunkers at stop, not the closed connections.
  EXPECT_THAT(live->seen(), ElementsAre("open Я 16000", "close"));
}

TEST_F(LiveSessionTest, LineBreaksInAnAnswerFoldIntoSpacesAndTheLineStaysWhole) {
  // Holds LF, CRLF, a blank line, U+2028, U+2029 and U+0085. A run of breaks and blanks becomes
  // one space, and those at either end disappear.
  const std::string broken =
      "\nПерший рядок\nдругий \r\n\r\n третій\xE2\x80\xA8четвертий\xE2\x80\xA9п'ятий\xC2\x85кінець.\n";
  const std::string folded = "Перший рядок другий третій четвертий п'ятий кінець.";
  set_answer([&](int, std::size_t, httplib::Response& res) {
    res.set_content(Json{{"text", broken}}.dump(), "application/json");
  });
  struct Case {
    const char* name;
    bool live;  // a live final, or the answer for a piece once the live connection is refused
  };
  for (const Case c : {Case{"a live final", true}, Case{"a piece's answer", false}}) {
    SCOPED_TRACE(c.name);
    {
      // Both cases share one fixture, so the lines of the first are cleared before the second
      // counts its own.
      std::lock_guard lock(mutex);
      lines.clear();
    }
    // Refusing the system's connection sends the same text through the recogniser's answer instead
    // of a live final.
    refuse = c.live ? std::set<std::string>{} : std::set<std::string>{"Зустріч"};
    MeetingSession& s = make_live();
    s.start();
    system->say();
    if (c.live) live->callbacks.on_final("Зустріч", start_time() + 1, broken);
    ASSERT_TRUE(wait_lines(1));
    s.stop();
    EXPECT_THAT(texts(), ElementsAre(folded));
    // Reading the file back shows that the text is still one line with its speaker; a break left
    // inside would cut it.
    const ParsedTranscript parsed = parse_transcript_md(transcript());
    ASSERT_EQ(parsed.lines.size(), 1u) << transcript();
    EXPECT_EQ(parsed.lines[0].speaker, "Зустріч");
    EXPECT_EQ(parsed.lines[0].text, folded);
    // Ends the session before the next case builds another one on the same fixture. `live` must
    // not be used until make_live() sets it again.
    session.reset();
  }
}

TEST_F(LiveSessionTest, WithoutAClientTheMeetingRunsInPieces) {
  struct Case {
    const char* name;
    const char* key;
    bool factory;
  };
  const Case cases[] = {{"blank key", "  ", true}, {"blank key, the streaming client by default", "  ", false}};
  // A key of blanks counts as no key. The first case shows that the given factory is not even
  // called, and the second that the default one makes no streaming client either.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.set("deepgram_api_key", c.key);
    live = nullptr;
    MeetingSession& s = c.factory ? make_live() : make();
    EXPECT_EQ(live, nullptr);
    EXPECT_FALSE(s.live_mode());
    s.start();
    EXPECT_TRUE(wait_until(stt_thread_running));
    session.reset();
  }
}

}  // namespace
}  // namespace dorlix::test
