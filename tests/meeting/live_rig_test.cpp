// A live meeting on the rig's sound server: both real captures stream to the loopback streaming
// service, and when it drops both connections twice the meeting goes on in pieces to the
// loopback recogniser without touching the audio streams.
#include "core/config.h"
#include "meeting/captures.h"
#include "meeting/deepgram_live.h"
#include "meeting/session.h"
#include "support/fake_deepgram.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace dorlix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Polls every 10 ms and asks once more after the deadline, so a condition that comes true at the
// last moment still counts. The predicate runs without a lock, so it has to take the fixture's
// mutex itself when it reads shared lists.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  return done();
}

// Builds a message as the streaming service sends it. is_final marks text that will no longer
// change, and speech_final marks the end of the phrase; the tests combine the two to get interim,
// committed and completed text.
std::string results(const std::string& text, bool is_final, bool speech_final) {
  return Json{{"type", "Results"},
              {"channel", {{"alternatives", Json::array({{{"transcript", text}}})}}},
              {"is_final", is_final},
              {"speech_final", speech_final}}
      .dump();
}

// An unreadable or missing file counts as empty, so a check fails on its numbers instead of by an
// exception.
std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Plays real sound through the rig while both network services are loopback fakes. SetUp() makes
// the tones and points the configuration at the fakes, and start() must come after it because the
// session is built from that configuration.
class LiveMeetingOnTheRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp() also keeps the test body from running, so the tests need no check
    // of their own.
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test rig (PULSE_SERVER unset)";
    if (std::system("command -v sox >/dev/null && command -v paplay >/dev/null && command -v pacat >/dev/null") != 0)
      GTEST_SKIP() << "sox, paplay or pacat missing";
    tone_raw = (dir / "tone.raw").string();
    tone_wav = (dir / "tone.wav").string();
    // A second of tone and a pause after it, so that a chunker cuts a piece.
    ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + tone_raw +
                           "' synth 1 sine 440 vol 0.5 pad 0 0.8")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + tone_wav + "' synth 1 sine 330 vol 0.5 pad 0 0.8").c_str()),
              0);
    // Answers the pieces sent once streaming has been given up. The first test instead expects
    // that no request arrives here.
    svc.on("POST", "/openai/v1/audio/transcriptions", [](const Received&, httplib::Response& res) {
      res.set_content(R"({"text": "шматок"})", "application/json");
    });
    cfg.set("groq_base_url", svc.url());
    cfg.set("language", "uk");
    cfg.set("deepgram_api_key", "dg_key");
    cfg.set("deepgram_base_url", service.base_url());
  }

  // The callbacks may run on the meeting's own threads, so they only store the text under the
  // mutex and the tests look at it later.
  MeetingSession& start() {
    MeetingSession::Options options;
    options.console = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      console.push_back(line);
    };
    options.live_factory = deepgram_live_factory(cfg, {}, options.console);
    session = std::make_unique<MeetingSession>(
        cfg, "gsk_test",
        [this](const std::string&, const std::string&, const std::string& text) {
          std::lock_guard lock(mutex);
          lines.push_back(text);
        },
        [this](const std::string& text) {
          std::lock_guard lock(mutex);
          statuses.push_back(text);
        },
        [this](const std::string&, const std::string&, const std::string& text) {
          std::lock_guard lock(mutex);
          partials.push_back(text);
        },
        dir.path() / "transcripts", default_capture_factory(), std::move(options));
    session->start();
    return *session;
  }

  // The shell starts one player in the background, then the other, and waits for both. The call
  // therefore takes at least the 1.8 seconds of a tone and its pause.
  void play_both() {
    ASSERT_EQ(std::system(("pacat -d micfeed --rate=16000 --channels=1 --format=s16le '" + tone_raw +
                           "' & paplay -d spk '" + tone_wav + "' & wait")
                              .c_str()),
              0);
  }
  std::size_t count_lines() {
    std::lock_guard lock(mutex);
    return lines.size();
  }

  // The session is declared last and so destroyed first, while the lists, the mutex and the fake
  // services its callbacks and connections use still exist.
  TempDir dir;
  std::string tone_raw, tone_wav;
  FakeService svc;
  FakeDeepgram service;
  Config cfg;
  std::mutex mutex;
  std::vector<std::string> lines, partials, statuses, console;
  std::unique_ptr<MeetingSession> session;
};

TEST_F(LiveMeetingOnTheRig, BothSourcesStreamAtTheirRatesAndFinalsReachTheFile) {
  MeetingSession& s = start();
  ASSERT_NE(s.system(), nullptr) << "the rig's speaker monitor";
  play_both();
  ASSERT_TRUE(service.wait_count(2));
  // The system rate depends on the rig's device, so it is read from the capture. It then serves to
  // find that source's connection, as 16000 does for the microphone; a negative index would mean
  // there is none.
  const int sys_rate = s.system()->sample_rate();
  const int mic = service.newest_at_rate(16000);
  const int sys = service.newest_at_rate(sys_rate);
  ASSERT_GE(mic, 0);
  ASSERT_GE(sys, 0);
  // An interim text, a completed phrase, and a committed phrase without its end. The last one may
  // stay pending until the meeting stops, so the wait below asks for one line and both are checked
  // after stop().
  service.send(static_cast<std::size_t>(mic), results("раз", false, false));
  service.send(static_cast<std::size_t>(mic), results("Раз, два.", true, true));
  service.send(static_cast<std::size_t>(sys), results("Три, чотири.", true, false));
  ASSERT_TRUE(wait_until([&] { return count_lines() >= 1; }));
  const std::filesystem::path transcript = s.stop();

  EXPECT_TRUE(s.live_mode());
  // The two sources have separate connections, so the order of their lines is not fixed.
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("Раз, два.", "Три, чотири."));
  EXPECT_THAT(partials, ::testing::Contains("раз"));
  std::string md;
  {
    std::ifstream in(transcript);
    md.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The match starts at the end of the time mark, which leaves the changing clock time out of it.
  EXPECT_THAT(md, HasSubstr("]*: Раз, два.\n\n"));
  EXPECT_THAT(md, HasSubstr("]*: Три, чотири.\n\n"));
  EXPECT_EQ(svc.received().size(), 0u) << "nothing goes in pieces while the meeting streams";
  // Every block the captures spooled went out live, bar the one in flight at stop.
  const auto connections = service.connections();
  // The sizes are unsigned, so they are converted to double before subtracting; otherwise a small
  // negative difference would wrap to a huge one.
  const double mic_gap = std::abs(double(connections[mic].binary_bytes) - double(size_of(s.mic()->spool_path())));
  const double sys_gap = std::abs(double(connections[sys].binary_bytes) - double(size_of(s.system()->spool_path())));
  // 16000 * 2 * 0.1 is 3200 bytes, a tenth of a second of the microphone. The system is allowed
  // 8192 bytes, or 4096 samples.
  EXPECT_LE(mic_gap, 16000 * 2 * 0.1);
  EXPECT_LE(sys_gap, 4096.0 * 2);
  EXPECT_GE(connections[mic].binary_bytes, 16000u * 2) << "at least the second of tone";
}

TEST_F(LiveMeetingOnTheRig, TwoDropsOfBothConnectionsGoOnInPiecesWithoutAGap) {
  MeetingSession& s = start();
  // Kept to compare after stop(): the same capture has to serve the streaming and the pieces.
  MeetingCapture* mic_capture = s.mic();
  play_both();
  ASSERT_TRUE(service.wait_count(2));
  // Measured from here: a sink renders its first stretch late, which is no gap.
  const auto t0 = Clock::now();
  const auto spooled_before = size_of(s.mic()->spool_path());
  // A phrase the service has committed but not yet completed when the connection drops.
  service.send(static_cast<std::size_t>(service.newest_at_rate(16000)), results("Сказане до обриву.", true, false));
  // The committed phrase shows up as a partial first. Waiting for it makes sure the client has the
  // text before the connection drops; otherwise the drop could overtake the message.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return !partials.empty();
  }));
  service.drop_all();
  // The count covers all connections made so far: two at first and two reopened. It must still be
  // 4 at the end, so the second drop leads to pieces and not to another attempt.
  ASSERT_TRUE(service.wait_count(4));
  std::this_thread::sleep_for(300ms);
  service.drop_all();
  ASSERT_TRUE(wait_until([&] { return !s.live_mode(); }));
  // New sound is needed after the switch. The pause after the tone lets the chunker close a piece
  // and send it.
  play_both();
  ASSERT_TRUE(wait_until([&] { return !svc.received().empty(); }, 20s));
  // Taken before stop(), so the spool has to cover at least this time, less half a second of
  // tolerance. For 6 seconds that is 5.5 * 16000 * 2 = 176000 bytes.
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  s.stop();

  EXPECT_EQ(s.mic(), mic_capture) << "no audio stream was reopened";
  EXPECT_EQ(service.count(), 4u);
  {
    std::lock_guard lock(mutex);
    // Both connections fail, but the user is told once.
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                            [](const std::string& st) { return st.rfind("Живий транскрипт недоступний", 0) == 0; }),
              1);
    EXPECT_THAT(lines, ::testing::Contains("шматок"));
    EXPECT_THAT(lines, ::testing::Contains("Сказане до обриву.")) << "no committed text is lost to a reconnection";
  }
  // The microphone's spool runs on across both drops and the switch: no second is missing.
  EXPECT_GE(double(size_of(s.mic()->spool_path()) - spooled_before), (seconds - 0.5) * 16000 * 2);
}

}  // namespace
}  // namespace dorlix::test
