/*
 * Tests the live speech client on three levels: LivePhrase fed by hand, DeepgramLive against
 * loopback servers, and a whole MeetingSession that gets the client from a factory. The fixtures
 * record callbacks under a mutex, and the tests poll with a time limit until enough have arrived.
 * A typical client test opens a role, waits until the service sees the connection, scripts frames
 * or drops, and then compares the recorded events, the console lines and what the service
 * received.
 */
#include "capture_doubles.h"
#include "meeting/deepgram_live.h"
#include "meeting/live_phrase.h"
#include "session_fixture.h"
#include "support/fake_deepgram.h"

#include <gmock/gmock.h>

#include <numeric>

namespace dorlix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using SteadyClock = std::chrono::steady_clock;

// The two flags act separately: is_final commits the segment's text, speech_final ends the phrase.
// The helpers below cover three common pairs; tests call this directly for others, such as an
// empty transcript with both flags set.
std::string results(const std::string& transcript, bool is_final, bool speech_final) {
  Json frame = {{"type", "Results"},
                {"channel", {{"alternatives", Json::array({{{"transcript", transcript}}})}}},
                {"is_final", is_final},
                {"speech_final", speech_final}};
  return frame.dump();
}
std::string interim(const std::string& text) { return results(text, false, false); }
std::string committed(const std::string& text) { return results(text, true, false); }
std::string complete(const std::string& text) { return results(text, true, true); }

// Frames the service might send that carry nothing to show.
std::vector<std::string> junk_frames() {
  // The frame without a type and the Metadata one both carry a readable transcript, so a parser
  // that looked for the text alone would show it. The last two entries are well formed but hold
  // blank text.
  return {"",
          "not json",
          "[1, 2]",
          R"("Results")",
          R"({"channel": {"alternatives": [{"transcript": "без типу"}]}, "is_final": true})",
          R"({"type": "Metadata", "channel": {"alternatives": [{"transcript": "метадані"}]}})",
          R"({"type": "Results"})",
          R"({"type": "Results", "channel": "текст", "is_final": true})",
          R"({"type": "Results", "channel": {"alternatives": {}}, "is_final": true})",
          R"({"type": "Results", "channel": {"alternatives": []}, "is_final": true})",
          R"({"type": "Results", "channel": {"alternatives": [{"transcript": 5}]}, "is_final": true})",
          R"({"type": "Results", "channel": {"alternatives": [{"transcript": "   "}]}, "is_final": true})",
          R"({"type": "Results", "channel": {"alternatives": [{"transcript": ""}]}, "speech_final": "true"})"};
}

struct Event {
  char kind;  // 'p'artial or 'f'inal
  double time;
  std::string text;
  bool operator==(const Event&) const = default;
};
void PrintTo(const Event& e, std::ostream* os) { *os << e.kind << " @" << e.time << " «" << e.text << "»"; }

// The first case shows the time rule. Until something is committed a partial carries its own
// arrival time, so the interims get 100 and 101. The segment committed at 102 fixes the phrase's
// time, and the final made from the frame arriving at 103 still says 102.
TEST(LivePhrase, BuildsPhrasesFromResults) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // frame k arrives at time 100 + k
    std::vector<Event> expected;
  };
  // Committed text accumulates, joined by a space, while an interim only stands in until the next
  // result. In the second case " Так. " is trimmed and kept, "і" is shown after it, and the empty
  // completing result leaves "і" out because it was never committed.
  const Case cases[] = {
      {"interim words, a committed segment, then the completing one",
       {interim("добрий"), interim("добрий день"), committed("Добрий день."), complete("Як справи?")},
       {{'p', 100, "добрий"},
        {'p', 101, "добрий день"},
        {'p', 102, "Добрий день."},
        {'f', 102, "Добрий день. Як справи?"}}},
      {"an empty completing result ends the phrase with what was committed",
       {committed(" Так. "), interim("і"), results("", true, true)},
       {{'p', 100, "Так."}, {'p', 100, "Так. і"}, {'f', 100, "Так."}}},
      {"an empty completing result with nothing committed says nothing",
       {results("", true, true), results("", false, true), interim("далі")},
       {{'p', 102, "далі"}}},
      {"a completed phrase starts the next one afresh",
       {complete("Раз."), interim("два")},
       {{'f', 100, "Раз."}, {'p', 101, "два"}}},
      {"is_final as a string is not a commitment",
       {R"({"type": "Results", "channel": {"alternatives": [{"transcript": "ні"}]}, "is_final": "true"})"},
       {{'p', 100, "ні"}}},
      {"frames without a usable result are skipped", junk_frames(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LivePhrase phrase;
    std::vector<Event> seen;
    double now = 100;
    for (const std::string& frame : c.frames) {
      phrase.take(
          frame, now,
          [&](double t, const std::string& text) {
            seen.push_back({'p', t, text});
          },
          [&](double t, const std::string& text) {
            seen.push_back({'f', t, text});
          });
      // The clock moves on for skipped frames too, so the third case expects its partial at 102
      // after two empty results.
      now += 1;
    }
    EXPECT_EQ(seen, c.expected);
  }
}

// Testing the prefix finds the thread of whichever role, even when Linux cuts the name to its
// 15-byte limit: dg-read-Зустріч would need 22 bytes in UTF-8.
bool live_thread_running() {
  for (const std::string& name : thread_names()) {
    if (name.rfind("dg-read-", 0) == 0) return true;
  }
  return false;
}
// A joined thread may linger in /proc for a moment while it unwinds.
bool live_threads_gone() {
  return wait_until([] { return !live_thread_running(); }, 1s);
}

// A client against a loopback service, with every callback and console line recorded.
class LiveClientTest : public ::testing::Test {
 protected:
  // The key goes in with spaces around it and the tests expect "Token dg_key" on the wire, so the
  // client has to trim it. The callbacks capture the fixture, which must outlive the client; tests
  // hold the client in a local variable, so it is destroyed first.
  std::unique_ptr<DeepgramLive> make(const std::string& base, DeepgramTimeouts timeouts = fast(),
                                     const std::string& language = "uk") {
    cfg.set("deepgram_base_url", base);
    LiveCallbacks cb;
    cb.on_partial = [this](const std::string& role, double, const std::string& text) { record('p', role, text); };
    cb.on_final = [this](const std::string& role, double, const std::string& text) { record('f', role, text); };
    cb.on_fatal = [this](const std::string& role, const std::string& reason) { record('x', role, reason); };
    cb.on_slow = [this](const std::string& role, double unsent_s) { record('s', role, std::to_string(unsent_s)); };
    return std::make_unique<DeepgramLive>(cfg, " dg_key ", language, std::move(cb), timeouts, console.sink());
  }
  // Limits in seconds, by position. The second is how long a silent service is tolerated and the
  // third the idle time before a keep-alive, as the tests that shorten them show. A shorter list
  // leaves the later fields at their defaults.
  static DeepgramTimeouts fast() { return {1.0, 30.0, 4.0, 1.0}; }

  // Turns a callback into one comparable line, such as "p Я: добрий". Two roles can call back at
  // the same moment, hence the lock.
  void record(char kind, const std::string& role, const std::string& text) {
    std::lock_guard lock(mutex);
    events.push_back(std::string(1, kind) + " " + role + ": " + text);
  }
  // Returns a copy made under the lock, so a test can look through it while further events arrive.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Succeeds at n events or more; a test that needs exactly n must compare the list afterwards.
  bool wait_events(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return wait_until([&] { return seen().size() >= n; }, limit);
  }
  // The rising ramp makes a lost or swapped block visible when bytes are compared. The default
  // 1600 samples are 0.1 s at 16000 Hz, or 3200 bytes.
  static std::vector<std::int16_t> block(int first, std::size_t n = 1600) {
    std::vector<std::int16_t> out(n);
    std::iota(out.begin(), out.end(), static_cast<std::int16_t>(first));
    return out;
  }
  static std::string bytes_of(const std::vector<std::int16_t>& samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  }

  Config cfg;
  ConsoleLines console;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(LiveClientTest, EachRoleStreamsAtItsRateWithTheKeyAndBlocksKeepTheirOrder) {
  FakeDeepgram service(true);
  auto live = make(service.base_url());
  // Blocks sent before the handshake is done wait for it, in order.
  ASSERT_TRUE(live->open("Я", 16000));
  ASSERT_TRUE(live->open("Зустріч", 44100));
  std::string mic_sent, sys_sent;
  for (int k = 0; k < 5; ++k) {
    live->send("Я", block(k * 1600));
    mic_sent += bytes_of(block(k * 1600));
    live->send("Зустріч", block(-k * 4410, 4410));
    sys_sent += bytes_of(block(-k * 4410, 4410));
  }
  live->send("Нікого", block(0));
  ASSERT_TRUE(service.wait_count(2));
  // The roles send 5 * 1600 * 2 = 16000 and 5 * 4410 * 2 = 44100 bytes, so the wait ends at
  // exactly 60100. The block for the unopened role "Нікого" must add nothing, or the sum would
  // overshoot.
  ASSERT_TRUE(wait_until([&] {
    const auto c = service.connections();
    return c[0].binary_bytes + c[1].binary_bytes == mic_sent.size() + sys_sent.size();
  }));
  EXPECT_TRUE(live_thread_running());
  // The order in which the two roles connect is not fixed, so the sample rate tells which
  // connection is whose.
  const auto mic = service.connections()[static_cast<std::size_t>(service.newest_at_rate(16000))];
  const auto sys = service.connections()[static_cast<std::size_t>(service.newest_at_rate(44100))];
  EXPECT_EQ(mic.path, "/v1/listen");
  EXPECT_EQ(mic.query, "model=nova-3&language=uk&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
                       "&smart_format=true");
  EXPECT_EQ(mic.authorization, "Token dg_key");
  EXPECT_EQ(sys.authorization, "Token dg_key");
  EXPECT_TRUE(mic.audio == mic_sent) << "the microphone's blocks arrive whole and in order";
  EXPECT_TRUE(sys.audio == sys_sent);

  live->close();
  EXPECT_TRUE(live_threads_gone());
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(live->open("Я", 16000)) << "a closed client takes no more work";
}

TEST_F(LiveClientTest, ResultsBecomePartialsAndFinalsAndClosingEmitsThePendingPhrase) {
  FakeDeepgram service;
  auto live = make(service.base_url());
  ASSERT_TRUE(live->open("Я", 16000));
  ASSERT_TRUE(service.wait_count(1));
  // The junk, the 1 MiB text frame and the binary frame must neither end the connection nor cause
  // an event; the phrases after them have to come through as usual.
  for (const std::string& frame : junk_frames()) service.send(0, frame);
  service.send(0, std::string(1 << 20, 'x'));
  service.send_binary(0, "\x01\x02");
  for (const std::string& frame :
       {interim("добрий"), interim("добрий день"), committed("Добрий день."), complete("Як справи?")}) {
    service.send(0, frame);
  }
  service.send(0, committed("Бувайте."));
  // Four events from the first phrase and one partial from "Бувайте."; waiting for them ensures
  // that the pending phrase has been taken before the role closes.
  ASSERT_TRUE(wait_events(5));
  live->close_role("Я");
  // Closing the role again must change nothing: the lists below allow one final for the pending
  // phrase, one Finalize and one CloseStream.
  live->close_role("Я");
  EXPECT_THAT(seen(), ElementsAre("p Я: добрий", "p Я: добрий день", "p Я: Добрий день.",
                                  "f Я: Добрий день. Як справи?", "p Я: Бувайте.", "f Я: Бувайте."));
  EXPECT_THAT(service.connections()[0].texts, ElementsAre("{\"type\": \"Finalize\"}", "{\"type\": \"CloseStream\"}"));
  EXPECT_TRUE(live_threads_gone());
}

TEST_F(LiveClientTest, ClosingCollectsTheLastWordsTheServiceHeldWaitingBoundedly) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // sent while the role streams
    std::vector<std::string> on_finalize;
    std::chrono::milliseconds answer_delay;
    bool service_closes;
    std::vector<std::string> expected;
    std::chrono::milliseconds min_wait, max_wait;
  };
  const Case cases[] = {
      {"the service commits the held words and closes",
       {interim("останні")},
       {committed("Останні слова.")},
       0ms,
       true,
       {"p Я: останні", "p Я: Останні слова.", "f Я: Останні слова."},
       0ms,
       1500ms},
      {"the answer comes late but within the wait",
       {committed("Отже."), interim("підсумок")},
       {complete("Підсумок такий.")},
       500ms,
       true,
       {"p Я: Отже.", "p Я: Отже. підсумок", "f Я: Отже. Підсумок такий."},
       400ms,
       1500ms},
      {"a service that never answers costs the wait and no committed word",
       {committed("Половина фрази.")},
       {},
       0ms,
       false,
       {"p Я: Половина фрази.", "f Я: Половина фрази."},
       1900ms,
       3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    FakeDeepgram service;
    service.set_close_on_close_stream(c.service_closes);
    DeepgramTimeouts timeouts = fast();
    // The bounds tell the endings apart. The first two cases must finish within 1.5 s, so the
    // service's close ends the 2 s wait early, while the third has to sit out at least 1.9 s.
    timeouts.finish_s = 2;
    auto live = make(service.base_url(), timeouts);
    ASSERT_TRUE(live->open("Я", 16000));
    ASSERT_TRUE(service.wait_count(1));
    for (const std::string& frame : c.before) service.send(0, frame);
    ASSERT_TRUE(wait_events(c.before.size()));
    // The answer must be scripted before close_role, which sends the Finalize that sets it off.
    service.answer_finalize(0, c.on_finalize, c.answer_delay);
    const auto t0 = SteadyClock::now();
    live->close_role("Я");
    const auto took = SteadyClock::now() - t0;
    EXPECT_THAT(seen(), ::testing::ContainerEq(c.expected));
    EXPECT_GE(took, c.min_wait);
    EXPECT_LT(took, c.max_wait);
    EXPECT_THAT(service.connections()[0].texts, ElementsAre("{\"type\": \"Finalize\"}", "{\"type\": \"CloseStream\"}"));
    EXPECT_TRUE(live_threads_gone());
  }
}

// Neither service closes, so both roles run into the limit. Waiting for them in turn would add the
// two waits up and pass 1.8 s. The order in which the roles report is left open.
TEST_F(LiveClientTest, CloseWaitsForEveryRoleAtOnce) {
  FakeDeepgram service;
  service.set_close_on_close_stream(false);
  auto live = make(service.base_url());
  ASSERT_TRUE(live->open("Я", 16000));
  ASSERT_TRUE(live->open("Зустріч", 48000));
  ASSERT_TRUE(service.wait_count(2));
  service.send(static_cast<std::size_t>(service.newest_at_rate(16000)), committed("Раз."));
  service.send(static_cast<std::size_t>(service.newest_at_rate(48000)), committed("Два."));
  ASSERT_TRUE(wait_events(2));
  const auto t0 = SteadyClock::now();
  live->close();
  EXPECT_LT(SteadyClock::now() - t0, 1800ms) << "two silent services cost one wait, not two";
  EXPECT_THAT(seen(), ::testing::UnorderedElementsAre("p Я: Раз.", "p Зустріч: Два.", "f Я: Раз.", "f Зустріч: Два."));
  EXPECT_TRUE(live_threads_gone());
}

// The keep-alive interval is 0.2 s. Blocks of 800 samples, 50 ms of sound, go out every 50 ms for
// 1.2 s, about six intervals, so a timer that ignored the audio would show in the texts. Two
// messages after the audio stops prove that the keep-alive repeats.
TEST_F(LiveClientTest, KeepAliveGoesOutOnlyWhileNoAudioFlows) {
  FakeDeepgram service;
  auto live = make(service.base_url(), {1.0, 30.0, 0.2});
  ASSERT_TRUE(live->open("Я", 16000));
  ASSERT_TRUE(service.wait_count(1));
  const auto until = SteadyClock::now() + 1200ms;
  while (SteadyClock::now() < until) {
    live->send("Я", block(0, 800));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(service.connections()[0].texts.empty()) << "audio flows: no keep-alive";
  ASSERT_TRUE(wait_until([&] { return service.connections()[0].texts.size() >= 2; }, 3s));
  const auto texts = service.connections()[0].texts;
  for (const std::string& text : texts) EXPECT_EQ(text, "{\"type\": \"KeepAlive\"}");
}

// The first drop finalizes the committed text and opens a second connection. The second drop ends
// the role with on_fatal, after which neither more audio nor close may bring another event.
TEST_F(LiveClientTest, ADroppedConnectionIsReconnectedOnceAndTheSecondDropIsFatal) {
  struct Case {
    const char* name;
    DeepgramTimeouts timeouts;
    // Ends connection i. The silent case needs no action here, because its 0.5 s limit makes the
    // client give up by itself.
    std::function<void(FakeDeepgram&, std::size_t)> drop;
    std::string reason;  // empty: whatever the socket says
  };
  const Case cases[] = {
      {"the service aborts", fast(), [](FakeDeepgram& s, std::size_t i) { s.drop(i); }, ""},
      {"the service falls silent", {1.0, 0.5, 4.0}, [](FakeDeepgram&, std::size_t) {}, "сервіс мовчить 0.5 с"},
      {"the service closes right after the handshake", fast(),
       [](FakeDeepgram& s, std::size_t i) {
         // Set before the drop, so that the replacement connection already meets a service that
         // closes at once.
         s.set_close_on_connect(true);
         s.drop(i);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    console.clear();
    FakeDeepgram service;
    auto live = make(service.base_url(), c.timeouts);
    ASSERT_TRUE(live->open("Я", 16000));
    ASSERT_TRUE(service.wait_count(1));
    service.send(0, committed("Сказане до обриву."));
    ASSERT_TRUE(wait_events(1));
    c.drop(service, 0);
    ASSERT_TRUE(service.wait_count(2));
    ASSERT_TRUE(wait_until([&] { return console.count_starting("[i] Deepgram (Я): перепідключено") == 1; }, 5s));
    // A service closing at once may have ended the new connection already.
    const auto before = seen();
    ASSERT_GE(before.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(before.begin(), before.begin() + 2),
                ElementsAre("p Я: Сказане до обриву.", "f Я: Сказане до обриву."))
        << "the committed part of the phrase is said before the new connection starts another";
    live->send("Я", block(0));
    c.drop(service, 1);
    ASSERT_TRUE(wait_events(3));
    const auto got = seen();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_THAT(got[2], StartsWith("x Я: "));
    // When the client itself gives up on a silent service the reason is fixed text. A socket's
    // message can vary, so the other cases require only that it is not empty.
    if (!c.reason.empty()) {
      EXPECT_EQ(got[2], "x Я: " + c.reason);
    }
    EXPECT_GT(got[2].size(), std::string("x Я: ").size());
    EXPECT_EQ(console.count_starting("[!] Deepgram (Я) відпав: "), 1);
    // Gives a wrong third connection time to appear; read at once, the count could be right merely
    // because it was early.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(service.count(), 2u) << "a reconnected connection does not reconnect again";
    EXPECT_EQ(seen().size(), 3u);
    live->send("Я", block(0));
    live->close();
    EXPECT_EQ(seen().size(), 3u);
    EXPECT_TRUE(live_threads_gone());
  }
}

TEST_F(LiveClientTest, TheFatalDropHandsOnWhatTheReconnectedConnectionCommitted) {
  FakeDeepgram service;
  auto live = make(service.base_url());
  ASSERT_TRUE(live->open("Я", 16000));
  live->send("Я", block(0));
  // Audio arrives only once the client has taken the handshake: a drop before that is a failed start.
  ASSERT_TRUE(wait_until([&] { return service.count() == 1 && service.connections()[0].binary_bytes > 0; }));
  service.drop(0);
  ASSERT_TRUE(service.wait_count(2));
  ASSERT_TRUE(wait_until([&] { return console.count_starting("[i] Deepgram (Я): перепідключено") == 1; }, 5s));
  service.send(1, committed("Друга спроба."));
  // The partial proves that the text was taken before the drop; otherwise the drop could overtake
  // it and leave nothing to finalize.
  ASSERT_TRUE(wait_events(1));
  service.drop(1);
  ASSERT_TRUE(wait_events(3));
  const auto got = seen();
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 2),
              ElementsAre("p Я: Друга спроба.", "f Я: Друга спроба."));
  EXPECT_THAT(got[2], StartsWith("x Я: ")) << "the text goes out before the meeting switches to pieces";
  live->close();
  EXPECT_EQ(seen().size(), 3u);
}

TEST_F(LiveClientTest, ASlowUplinkLetsTheRoleGoInsteadOfQueueing) {
  SlowDeepgram slow(16000);
  DeepgramTimeouts timeouts = fast();
  // A block is 0.1 s at 16000 Hz, so a backlog that passes 2 s does so by at most one block. Hence
  // the upper bound of 2.1 below, plus a small tolerance.
  timeouts.backlog_s = 2;
  auto live = make(slow.base_url(), timeouts);
  ASSERT_TRUE(live->open("Я", 16000));
  ASSERT_TRUE(slow.wait_count(1));
  // Far faster than a microphone, so the test does not wait for the kernel's buffers to fill.
  const auto fatal = [&] { return !seen().empty() && seen().back().rfind("x ", 0) == 0; };
  // Offers up to 20000 * 0.1 s = 2000 s of audio, pausing 1 ms at every tenth block, and stops
  // once the last event is the fatal one.
  for (int k = 0; k < 20000 && !fatal(); ++k) {
    live->send("Я", block(k));
    if (k % 10 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wait_until(fatal, 5s)) << "the service read " << slow.read_bytes() << " bytes";
  const auto got = seen();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_THAT(got[0], StartsWith("s Я: "));
  const double unsent_s = std::stod(got[0].substr(std::string("s Я: ").size()));
  EXPECT_GT(unsent_s, 2.0);
  EXPECT_LE(unsent_s, 2.0 + 0.1 + 0.01) << "the role lets go at the first block past the limit";
  EXPECT_EQ(got[1], "x Я: з'єднання надто повільне");
  EXPECT_EQ(console.count_starting("[!] Deepgram (Я): з'єднання не встигає, "), 1);
  // Let go means gone: no socket holding the queue, no thread, and later blocks go nowhere.
  EXPECT_TRUE(live_threads_gone());
  for (int k = 0; k < 100; ++k) live->send("Я", block(k));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(slow.count(), 1u) << "a slow uplink is not reconnected";
  EXPECT_FALSE(live_thread_running());
  live->close();
  EXPECT_EQ(seen().size(), 2u);
}

// open returns true because the connection is made on the role's own thread. The failure arrives
// later, as one on_fatal event and one console line, and blocks sent in the meantime must not hold
// up the caller.
TEST_F(LiveClientTest, AConnectionThatNeverComesUpIsReportedFromItsOwnThread) {
  SilentHandshakeServer silent;
  SilentHandshakeServer refusing("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    const char* name;
    std::string base;
  };
  const Case cases[] = {{"nothing listens", "ws://127.0.0.1:" + std::to_string(closed_port())},
                        {"the handshake is never answered", silent.base_url()},
                        {"the key is refused", refusing.base_url()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    console.clear();
    auto live = make(c.base, {0.5, 30.0, 4.0});
    const auto t0 = SteadyClock::now();
    EXPECT_TRUE(live->open("Я", 16000));
    for (int k = 0; k < 3; ++k) live->send("Я", block(0));
    EXPECT_LT(SteadyClock::now() - t0, 200ms) << "the audio thread never waits for the handshake";
    ASSERT_TRUE(wait_events(1));
    EXPECT_THAT(seen(), ElementsAre("x Я: не вдалося підключитись"));
    EXPECT_EQ(console.count_starting("[!] Deepgram не підключився (Я): "), 1);
    live->send("Я", block(0));
    live->close();
    EXPECT_TRUE(live_threads_gone());
  }
  // The event text is the same for all three causes, so this confirms that the last case did reach
  // the server.
  EXPECT_GE(refusing.accepted(), 1u);
}

TEST_F(LiveClientTest, APlainRemoteAddressIsRefusedBeforeTheKeyLeaves) {
  auto live = make("ws://dg.example.com");
  EXPECT_FALSE(live->open("Я", 16000));
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"[!] Deepgram не підключився (Я): адреса сервера має починатись з https://"});
  EXPECT_TRUE(live_threads_gone());
  EXPECT_TRUE(seen().empty());
}

TEST_F(LiveClientTest, LanguageSwitchEmitsTheCommittedPartAndReconnectsWithoutWaiting) {
  FakeDeepgram service;
  // An empty language becomes language=multi in the query, both at the start and when set_language
  // is given an empty string later.
  auto live = make(service.base_url(), fast(), "");
  ASSERT_TRUE(live->open("Я", 16000));
  ASSERT_TRUE(service.wait_count(1));
  EXPECT_THAT(service.connections()[0].query, HasSubstr("language=multi&"));
  service.send(0, committed("Добрий день."));
  ASSERT_TRUE(wait_events(1));
  const auto t0 = SteadyClock::now();
  live->set_language("en");
  EXPECT_LT(SteadyClock::now() - t0, 50ms);
  ASSERT_TRUE(service.wait_count(2));
  // The phrase is emitted on the connection's thread before it reopens.
  EXPECT_THAT(seen(), ElementsAre("p Я: Добрий день.", "f Я: Добрий день."));
  EXPECT_THAT(service.connections()[1].query, HasSubstr("language=en&"));
  ASSERT_TRUE(wait_until([&] { return !service.connections()[0].texts.empty(); }));
  const auto first = service.connections()[0];
  // A switch ends the old connection with CloseStream alone. Closing a role sends Finalize first
  // and waits for held words, which would delay the new language.
  EXPECT_THAT(first.texts, ElementsAre("{\"type\": \"CloseStream\"}"));
  live->send("Я", block(0));
  ASSERT_TRUE(wait_until([&] { return service.connections()[1].binary_bytes == 3200; }));
  live->set_language("");
  ASSERT_TRUE(service.wait_count(3));
  EXPECT_THAT(service.connections()[2].query, HasSubstr("language=multi&"));
  live->close();
  // Still two events: the second switch and the close found nothing pending, and neither switch
  // was reported as a lost connection.
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(LiveClientTest, CloseWhileConnectingEndsPromptlyAndLeavesNoThread) {
  SilentHandshakeServer silent;
  auto live = make(silent.base_url(), {10.0, 30.0, 4.0});
  ASSERT_TRUE(live->open("Я", 16000));
  ASSERT_TRUE(live->open("Зустріч", 48000));
  live->send("Я", block(0));
  // Both roles must have reached the server before close is called, or the test would not cover
  // interrupting a handshake. The connection limit is 10 s, so finishing within 2 s shows that
  // close does not sit it out.
  ASSERT_TRUE(wait_until([&] { return silent.accepted() >= 2; }));
  const auto t0 = SteadyClock::now();
  live->close();
  EXPECT_LT(SteadyClock::now() - t0, 2s);
  EXPECT_TRUE(live_threads_gone());
  EXPECT_TRUE(seen().empty()) << "a stop is no loss of the connection";
}

// The meeting with the real client against the loopback service.
class DeepgramSessionTest : public SessionTest {
 protected:
  // An empty base means the fixture's own service. The log function may run on a connection's
  // thread, so it takes the lock before touching console.
  MeetingSession& make_live(DeepgramTimeouts timeouts = {}, const std::string& base = {}) {
    cfg.set("deepgram_api_key", " dg_key ");
    cfg.set("deepgram_base_url", base.empty() ? service.base_url() : base);
    MeetingSession::Options options;
    options.live_factory = deepgram_live_factory(cfg, timeouts, [this](const std::string& line) {
      std::lock_guard lock(mutex);
      console.push_back(line);
    });
    return make(std::move(options));
  }
  // Looked up on each call, because the index depends on which role connected first and changes
  // when a role reconnects.
  std::size_t mic_conn() { return static_cast<std::size_t>(service.newest_at_rate(16000)); }
  std::size_t sys_conn() { return static_cast<std::size_t>(service.newest_at_rate(48000)); }

  FakeDeepgram service;
};

TEST_F(DeepgramSessionTest, StopCollectsTheLastWordsAndEmitsBothPendingPhrasesIntoTheTranscript) {
  MeetingSession& s = make_live();
  s.start();
  mic->say();
  system->say();
  ASSERT_TRUE(service.wait_count(2));
  service.send(mic_conn(), interim("привіт"));
  service.send(mic_conn(), committed("Привіт усім."));
  service.send(sys_conn(), complete("Добрий день."));
  service.send(sys_conn(), committed("Почнімо"));
  // The words said right before the stop: the service commits them only when asked to finalize.
  service.answer_finalize(mic_conn(), {interim("і до"), committed("І до справи.")}, 200ms);
  // The three partials are the microphone's interim and committed texts and the system's
  // "Почнімо"; the one line is the completed "Добрий день." Stopping sooner could overtake frames
  // still on their way.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return partials.size() >= 3 && lines.size() >= 1;
  }));
  s.stop();
  EXPECT_TRUE(s.live_mode());
  EXPECT_THAT(texts(), ElementsAre("Добрий день.", "Привіт усім. І до справи.", "Почнімо"));
  EXPECT_THAT(transcript(), HasSubstr("**Я** *["));
  EXPECT_THAT(transcript(), HasSubstr("]*: Привіт усім. І до справи.\n\n"));
  EXPECT_THAT(transcript(), HasSubstr("]*: Почнімо\n\n"));
  EXPECT_EQ(service.connections()[mic_conn()].authorization, "Token dg_key");
  // 18 blocks of 0.1 s make 57600 bytes at 16000 Hz, and 172800 at 48000 Hz in the next check.
  EXPECT_EQ(service.connections()[mic_conn()].binary_bytes, 18u * 1600 * 2);
  EXPECT_EQ(service.connections()[sys_conn()].binary_bytes, 18u * 4800 * 2);
  EXPECT_EQ(requests(), 0u);
}

TEST_F(DeepgramSessionTest, BothRolesDroppingTwiceFallBackToPiecesOnce) {
  MeetingSession& s = make_live();
  s.start();
  mic->say();
  system->say();
  ASSERT_TRUE(service.wait_count(2));
  // Audio arrives only once the client has taken the handshake: a drop before that is a failed start.
  ASSERT_TRUE(wait_until([&] {
    const auto c = service.connections();
    return c[0].binary_bytes > 0 && c[1].binary_bytes > 0;
  }));
  service.drop_all();
  // Two roles that each reconnect once make four connections, and the count must still be four
  // when the meeting ends.
  ASSERT_TRUE(service.wait_count(4));
  service.drop_all();
  ASSERT_TRUE(wait_until([&] { return !s.live_mode(); }));
  mic->say();
  // One at a time: a system line emitted first would make the microphone's look like its echo.
  ASSERT_TRUE(wait_lines(1));
  system->say();
  ASSERT_TRUE(wait_lines(2));
  s.stop();
  const auto statuses = seen_statuses();
  // Both roles fail but the meeting changes mode once, so the status may appear a single time. A
  // find result of 0 means that the text starts with it.
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                          [](const std::string& st) { return st.find("Живий транскрипт недоступний") == 0; }),
            1);
  EXPECT_THAT(statuses.back(), StartsWith("Живий транскрипт недоступний — пишу шматками ("));
  EXPECT_THAT(texts(), ElementsAre("мікрофон 1.8", "система 1.8"));
  EXPECT_EQ(service.count(), 4u);
  EXPECT_TRUE(live_threads_gone());
}

// Comparing the whole name works for this role: dg-read-Я takes 10 bytes and fits Linux's 15-byte
// limit.
bool microphone_streams() {
  for (const std::string& name : thread_names()) {
    if (name == "dg-read-Я") return true;
  }
  return false;
}

TEST_F(DeepgramSessionTest, ASlowUplinkMovesTheMeetingToPiecesWithALineAndStopsQueueing) {
  SlowDeepgram slow(16000);
  DeepgramTimeouts timeouts;
  timeouts.backlog_s = 3;
  MeetingSession& s = make_live(timeouts, slow.base_url());
  s.start();
  mic->play(0.1, 0);
  ASSERT_TRUE(slow.wait_count(1));
  // Faster than real time: the kernel's buffers take a while to fill.
  for (int k = 0; k < 600 && s.live_mode(); ++k) {
    // Each turn offers one second of loud sound and pauses 2 ms, up to 600 s in all, so the 3 s
    // backlog can fill quickly. The loop ends once the session leaves live mode.
    mic->play(1.0, LOUD);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(wait_until([&] { return !s.live_mode(); }, 10s));
  ASSERT_TRUE(wait_until([] { return !microphone_streams(); }, 5s)) << "the queued audio went with its connection";
  const auto notes = [&] {
    std::vector<std::string> out;
    for (const Line& line : seen_lines()) {
      if (line.role == "AI") out.push_back(line.text);
    }
    return out;
  };
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_THAT(notes()[0], StartsWith("Зв'язок надто повільний для живого транскрипту: «Я» відстав на "));
  EXPECT_THAT(notes()[0], ::testing::EndsWith(" с. Далі пишу шматками."));
  EXPECT_EQ(seen_statuses().back(),
            "Живий транскрипт недоступний — пишу шматками (з'єднання надто повільне). Чистовий текст буде повним.");
  mic->play(0.6, 0);
  mic->say();
  ASSERT_TRUE(wait_until([&] {
    for (const Line& line : seen_lines()) {
      if (line.role == "Я" && line.text.rfind("мікрофон ", 0) == 0) return true;
    }
    return false;
  }));
  // The system source plays nothing in this test, so the single connection is the microphone's.
  EXPECT_EQ(slow.count(), 1u) << "the microphone connected once and never again";
  EXPECT_FALSE(microphone_streams());
  s.stop();
}

}  // namespace
}  // namespace dorlix::test
