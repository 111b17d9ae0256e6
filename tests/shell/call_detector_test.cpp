#include "shell/call_detector.h"

#include "core/config.h"
#include "platform/microphone_users.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <filesystem>

using dorlix::CallDetector;
using dorlix::Config;
using dorlix::Json;

namespace {

// A detector whose scan and clock the test sets before each tick.
struct Rig {
  Config cfg;
  std::vector<std::string> running;
  double now = 1000;
  std::vector<std::string> events;
  // Declared last so that the members its callbacks reach through `this` are built before it and
  // destroyed after it. The captured pointer also means a Rig must stay where it was created.
  CallDetector detector{cfg,
                        [this](const std::string& name, const std::string& key) { events.push_back(key + ":" + name); },
                        [this] { events.push_back("end"); }, [this] { return running; }, [this] { return now; }};

  // One poll with these programs recording, POLL_S after the last.
  void poll(std::vector<std::string> programs) {
    running = std::move(programs);
    detector.tick();
    // Advancing after the tick puts the first poll at 1000 and leaves `now` at the time of the
    // next one.
    now += CallDetector::POLL_S;
  }
};

}  // namespace

TEST(CallDetector, OffersAfterTheSecondPollOnceEach) {
  Rig rig;
  rig.poll({"zoom"});
  EXPECT_TRUE(rig.events.empty());
  rig.poll({"zoom"});
  EXPECT_EQ(rig.events, (std::vector<std::string>{"zoom:Zoom"}));
  // zoom was already offered and stays silent; chromium starts its own count here and is offered
  // on the next poll.
  rig.poll({"zoom", "chromium"});
  rig.poll({"zoom", "chromium"});
  rig.poll({"zoom", "chromium"});
  EXPECT_EQ(rig.events, (std::vector<std::string>{"zoom:Zoom", "chromium:Chrome — схоже на Meet"}));
}

TEST(CallDetector, EndComesTenSecondsAfterTheLastActivePoll) {
  Rig rig;
  rig.poll({"zoom"});
  rig.poll({"zoom"});
  rig.events.clear();
  // Last active poll was at t; polls at t+3, t+6, t+9 are quiet, t+12 reports the end.
  rig.poll({});
  rig.poll({});
  rig.poll({});
  // The last active poll was at 1003, so the third quiet one at 1012 is only 9 seconds later; the
  // fourth, at 1015, is 12 seconds later and passes the limit.
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(rig.detector.call_live());
  rig.poll({});
  EXPECT_EQ(rig.events, (std::vector<std::string>{"end"}));
  rig.poll({});
  EXPECT_EQ(rig.events.size(), 1u);
  // A new call offers the same program again.
  rig.poll({"zoom"});
  rig.poll({"zoom"});
  EXPECT_EQ(rig.events.back(), "zoom:Zoom");
}

TEST(CallDetector, ShortUseOwnProgramsUnknownAndIgnoredAreNeverOffered) {
  Rig rig;
  rig.cfg.set("call_detect_ignored", Json::array({"discord"}));
  rig.poll({"telegram-desktop"});
  // The empty poll breaks the run, so the two sightings around it don't add up to the two polls an
  // offer needs.
  rig.poll({});
  rig.poll({"telegram-desktop"});
  EXPECT_TRUE(rig.events.empty());  // one poll each time: a voice message, not a call
  for (int i = 0; i < 4; ++i) rig.poll({"dorlix", "murvane", "pacat", "discord"});
  EXPECT_TRUE(rig.events.empty());
  // The ignored program still keeps the call live.
  EXPECT_TRUE(rig.detector.call_live());
}

TEST(CallDetector, MalformedIgnoreListIsNoList) {
  // The bare string names the very program being polled: reading it as a one-entry list would
  // suppress the offer.
  for (const Json& odd : {Json("zoom"), Json(42), Json::array({1, nullptr}), Json()}) {
    Rig rig;
    rig.cfg.set("call_detect_ignored", odd);
    rig.poll({"zoom"});
    rig.poll({"zoom"});
    EXPECT_EQ(rig.events, (std::vector<std::string>{"zoom:Zoom"})) << odd.dump();
  }
}

TEST(CallDetector, ThreadPollsAndStops) {
  Config cfg;
  std::atomic<int> offers{0};
  {
    CallDetector detector(
        cfg, [&](const std::string&, const std::string&) { ++offers; }, [] {},
        [] { return std::vector<std::string>{"slack"}; });
    detector.start(0.02);
    for (int i = 0; i < 200 && offers == 0; ++i) QThread::msleep(10);
  }
  EXPECT_EQ(offers.load(), 1);
}

// The rig's PulseAudio: copies of pacat named like call programs record from the virtual microphone.
TEST(MicrophoneUsers, SeesRecordingProgramsByTheirExecutable) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the rig's PulseAudio (PULSE_SERVER)";
  const QString pacat = QStandardPaths::findExecutable("pacat");
  if (pacat.isEmpty()) GTEST_SKIP() << "pacat is not installed";
  dorlix::test::TempDir dir;
  std::vector<std::unique_ptr<QProcess>> programs;
  for (const char* name : {"zoom", "chromium", "dorlix"}) {
    const auto copy = dir / name;
    std::filesystem::copy_file(pacat.toStdString(), copy);
    auto process = std::make_unique<QProcess>();
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(QString::fromStdString(copy.string()), {"--record", "-d", "vmic"});
    ASSERT_TRUE(process->waitForStarted(3000));
    programs.push_back(std::move(process));
  }
  dorlix::MicrophoneUsers users;
  std::vector<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    seen = users.scan();
    if (seen.size() >= 3) break;
    QThread::msleep(50);
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "zoom"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "chromium"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "dorlix"), seen.end());
  // The remap source's own feed has no client and never shows.
  EXPECT_EQ(seen.size(), 3u);

  Config cfg;
  std::vector<std::string> offered;
  CallDetector detector(
      cfg, [&](const std::string&, const std::string& key) { offered.push_back(key); }, [] {},
      [&users] { return users.scan(); });
  detector.tick();
  detector.tick();
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"chromium", "zoom"}));

  for (auto& p : programs) {
    p->kill();
    p->waitForFinished(3000);
  }
  for (int i = 0; i < 100 && !users.scan().empty(); ++i) QThread::msleep(50);
  EXPECT_TRUE(users.scan().empty());
}

TEST(MicrophoneUsers, NoServerMeansNothingInUse) {
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string restore = saved ? saved : "";
  dorlix::test::TempDir dir;
  setenv("PULSE_SERVER", ("unix:" + (dir / "nothing.sock").string()).c_str(), 1);
  dorlix::MicrophoneUsers users;
  EXPECT_TRUE(users.scan().empty());
  EXPECT_TRUE(users.scan().empty());
  if (saved)
    setenv("PULSE_SERVER", restore.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}
