// A meeting on the rig's sound server while the server goes away: killed and started again, or
// the microphone suspended. Both sides must come back and be heard.
#include "core/config.h"
#include "meeting/captures.h"
#include "meeting/session.h"
#include "session_fixture.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace dorlix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* MIC_BACK = "Мікрофон знову пише. Його не було ";
constexpr const char* MIC_LOST = "Мікрофон недоступний — пробую під'єднати знову…";

// A whole meeting with the real captures against a loopback recogniser that names the source by
// the rate it was sent.
class ServerAway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test rig (PULSE_SERVER unset)";
    if (std::system("command -v sox >/dev/null && command -v paplay >/dev/null && command -v pacat >/dev/null") != 0)
      GTEST_SKIP() << "sox, paplay or pacat missing";
    mic_raw = (dir / "mic.raw").string();
    spk_wav = (dir / "spk.wav").string();
    // A loud second and a half, then a pause the chunker cuts at.
    ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + mic_raw +
                           "' synth 1.5 sine 300 vol 0.5 pad 0 1")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + spk_wav + "' synth 1.5 sine 500 vol 0.5 pad 0 1").c_str()),
              0);
    svc.on("POST", test::STT_PATH, [](const test::Received& got, httplib::Response& res) {
      const bool mic = test::wav_rate(got.files.at("file").content) == 16000;
      res.set_content(mic ? R"({"text": "Я кажу своє слово тут."})" : R"({"text": "Колега відповідає мені щось."})",
                      "application/json");
    });
    cfg.set("groq_base_url", svc.url());
    cfg.set("language", "uk");
    session = std::make_unique<MeetingSession>(
        cfg, "gsk_test",
        [this](const std::string& role, const std::string& ts, const std::string& text) {
          std::lock_guard lock(mutex);
          lines.push_back({role, ts, text});
        },
        [this](const std::string& text) {
          std::lock_guard lock(mutex);
          statuses.push_back(text);
        },
        MeetingSession::OnLine{}, dir / "transcripts", default_capture_factory());
  }

  int count(const std::string& role, const std::string& prefix = {}) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const test::Line& l) {
      return l.role == role && l.text.rfind(prefix, 0) == 0;
    }));
  }
  std::vector<std::string> seen_statuses() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  std::string back_line() {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.role == "AI" && l.text.rfind(MIC_BACK, 0) == 0) return l.text;
    return {};
  }
  // Plays into the virtual microphone and the speaker at once, and waits for a new line of each.
  void both_sides_are_heard() {
    const int mine = count("Я"), theirs = count("Зустріч");
    std::thread mic_play(
        [&] { std::system(("pacat -d micfeed --rate=16000 --channels=1 --format=s16le '" + mic_raw + "'").c_str()); });
    std::thread spk_play([&] { std::system(("paplay -d spk '" + spk_wav + "'").c_str()); });
    mic_play.join();
    spk_play.join();
    EXPECT_TRUE(test::wait_until([&] { return count("Я") > mine; }, 10s)) << "the microphone is heard";
    EXPECT_TRUE(test::wait_until([&] { return count("Зустріч") > theirs; }, 10s)) << "the system audio is heard";
  }
  bool recording() {
    return std::filesystem::file_size(session->mic()->spool_path()) > 0 &&
           std::filesystem::file_size(session->system()->spool_path()) > 0;
  }

  test::TempDir dir;
  std::string mic_raw, spk_wav;
  test::FakeService svc;
  Config cfg;
  std::mutex mutex;
  std::vector<test::Line> lines;
  std::vector<std::string> statuses;
  std::unique_ptr<MeetingSession> session;
};

// Starts the rig's server again if the test ends while it is down: later tests need it.
class ServerKill {
 public:
  explicit ServerKill(std::string ctl) : ctl_(std::move(ctl)) {}
  ~ServerKill() {
    if (down_) start();
  }
  bool kill() {
    down_ = true;
    return std::system(("'" + ctl_ + "' kill").c_str()) == 0;
  }
  bool start() {
    down_ = false;
    return std::system(("'" + ctl_ + "' start").c_str()) == 0;
  }

 private:
  std::string ctl_;
  bool down_ = false;
};

TEST_F(ServerAway, KilledAndRestartedServerBringsBothSidesBackAndTheWindowSaysForHowLong) {
  const char* ctl = std::getenv("DORLIX_RIG_PULSE_CTL");
  if (!ctl) GTEST_SKIP() << "the rig cannot restart its sound server (DORLIX_RIG_PULSE_CTL unset)";
  session->start();
  ASSERT_NE(session->system(), nullptr);
  // The microphone's recording spans from its first block, which a freshly started server can
  // take a second or two to deliver.
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::file_size(session->mic()->spool_path()) > 0; }, 10s));
  const auto started = Clock::now();
  ASSERT_TRUE(test::wait_until([&] { return recording(); }, 10s));

  ServerKill server(ctl);
  ASSERT_TRUE(server.kill());
  ASSERT_TRUE(test::wait_until([&] { return count("AI", MIC_LOST) == 1; }, 5s)) << "the window hears of it";
  EXPECT_NE(seen_statuses().back().find("мікрофон недоступний"), std::string::npos) << seen_statuses().back();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(server.start());
  const auto restarted = Clock::now();

  ASSERT_TRUE(test::wait_until([&] { return !back_line().empty(); }, 8s)) << "the microphone comes back";
  EXPECT_LT(Clock::now() - restarted, 5s);
  const std::string back = back_line();
  // Down from the kill until the restart and its first blocks: between two and eight seconds.
  const int seconds = std::atoi(back.c_str() + std::string(MIC_BACK).size());
  EXPECT_GE(seconds, 2) << back;
  EXPECT_LE(seconds, 8) << back;
  EXPECT_EQ(seen_statuses().back().rfind("Пишу мікрофон + систему (", 0), 0u) << seen_statuses().back();

  both_sides_are_heard();
  const auto stopped = Clock::now();
  session->stop();
  EXPECT_EQ(count("AI", MIC_LOST), 1) << "said once";

  // The gap is silence in the microphone's recording: it still spans the whole meeting.
  const double mic_seconds = static_cast<double>(std::filesystem::file_size(session->mic()->spool_path())) / 2 / 16000;
  const double meeting_seconds = std::chrono::duration<double>(stopped - started).count();
  EXPECT_NEAR(mic_seconds, meeting_seconds, 1.5);
  EXPECT_EQ(session->mic()->lost_seconds(), 0.0);
}

TEST_F(ServerAway, SuspendedMicrophoneIsNoticedAndComesBackWhenResumed) {
  session->start();
  ASSERT_TRUE(test::wait_until([&] { return recording(); }, 10s));
  ASSERT_EQ(std::system("pactl suspend-source vmic 1"), 0);
  const bool noticed = test::wait_until([&] { return count("AI", MIC_LOST) == 1; }, 8s);
  ASSERT_EQ(std::system("pactl suspend-source vmic 0"), 0);
  ASSERT_TRUE(noticed) << "a stream that stops delivering counts as dead";
  EXPECT_TRUE(test::wait_until([&] { return !back_line().empty(); }, 8s)) << "the microphone comes back";
  both_sides_are_heard();
  session->stop();
}

}  // namespace
}  // namespace dorlix
