/*
 * Checks how seconds of use are summed, kept in a state file and posted to a fake service, and
 * when an upgrade offer is due. The reporter tests add seconds, call wait_idle() so that
 * background work has finished, and then compare the received requests, the pending sum and the
 * file. A clock set by the test stands in for real time, so an hour passes by adding 3600.
 */
#include "cloud/usage_reporter.h"

#include "core/config.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace dorlix {
namespace {

using test::FakeService;
using test::TempDir;

// Changes made to cfg after a reporter is built still affect it, which the token and address test
// relies on. The reporter's callbacks point into this fixture, so a reporter must be destroyed
// before it. The clock is atomic because a test may move it while another thread reads it.
class Usage : public ::testing::Test {
 protected:
  Usage() {
    cfg.set("cloud_url", svc.url());
    cfg.set("cloud_token", "dlx_token");
  }
  std::unique_ptr<UsageReporter> reporter() {
    return std::make_unique<UsageReporter>(
        cfg, dir.path(), [this](const Json& a) { suggested.push_back(a); }, [this] { return clock.load(); });
  }
  Json state() { return Json::parse(test::read_file(dir / UsageReporter::STATE_FILE)); }

  FakeService svc;
  TempDir dir;
  Config cfg;
  std::atomic<double> clock{1'700'000'000.0};
  std::vector<Json> suggested;
};

TEST_F(Usage, ReportsTheSumOnceAnHourAndEmptiesTheCount) {
  svc.reply("POST", "/api/usage", 200, R"({"suggest_upgrade": false})");
  auto r = reporter();
  r->add(2.5);
  r->wait_idle();
  ASSERT_EQ(svc.received().size(), 1u);
  EXPECT_EQ(svc.received()[0].body, R"({"seconds":2.5})");
  EXPECT_EQ(svc.received()[0].header("Authorization"), "Bearer dlx_token");
  EXPECT_EQ(svc.received()[0].header("User-Agent"), "Dorlix/1.6.1");
  EXPECT_EQ(state()["seconds"], 0.0);

  // Within the hour only the file grows; after it the whole sum goes out.
  r->add(1.004);
  r->add(2.0);
  r->wait_idle();
  EXPECT_EQ(svc.received().size(), 1u);
  // The file holds a rounded sum: 1.004 + 2.0 = 3.004 is written as 3.0. The next report likewise
  // sends 3.504 as 3.5.
  EXPECT_EQ(state()["seconds"], 3.0);
  clock = clock + 3600;
  r->add(0.5);
  r->wait_idle();
  ASSERT_EQ(svc.received().size(), 2u);
  EXPECT_EQ(svc.received()[1].body, R"({"seconds":3.5})");
}

TEST_F(Usage, SecondsSurviveAFailedReportAndARestart) {
  // An error status, a body that is not JSON and JSON that is not an object all count as failed
  // reports. Nothing is subtracted, so the sum grows 10, 20, 30 across three reporters sharing one
  // state file.
  const char* answers[][2] = {{"500", "{}"}, {"200", "not json"}, {"200", "[1]"}};
  double expected = 0;
  for (const auto& a : answers) {
    SCOPED_TRACE(a[1]);
    svc.reply("POST", "/api/usage", std::stoi(a[0]), a[1]);
    auto r = reporter();  // a fresh start: its first addition is due at once
    EXPECT_DOUBLE_EQ(r->pending(), expected);
    r->add(10);
    expected += 10;
    r->wait_idle();
    EXPECT_DOUBLE_EQ(r->pending(), expected);
  }
  EXPECT_EQ(state()["seconds"], expected);
}

TEST_F(Usage, CloseAdditionsWhileTheServerHangsMakeOneRequest) {
  svc.hang("POST", "/api/usage");
  auto r = reporter();
  r->add(1);
  r->add(2);
  // Gives a wrongly started second request time to arrive. The held answer must be released before
  // wait_idle(), which waits for that report to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  svc.release_hangs();
  r->wait_idle();
  EXPECT_EQ(svc.received().size(), 1u);
}

TEST_F(Usage, SecondsAddedDuringTheReportStayPending) {
  // The two flags fix the order: the request carrying 4 is already at the server when 1.25 is
  // added. Success may take off just the 4 that was sent; clearing the whole sum would lose the
  // 1.25.
  std::atomic<bool> entered{false}, go{false};
  svc.on("POST", "/api/usage", [&](const test::Received&, httplib::Response& res) {
    entered = true;
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    res.set_content(R"({"suggest_upgrade": "yes", "local_seconds": 7199})", "application/json");
  });
  auto r = reporter();
  r->add(4);
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  r->add(1.25);
  go = true;
  r->wait_idle();
  EXPECT_DOUBLE_EQ(r->pending(), 1.25);
  EXPECT_EQ(state()["seconds"], 1.25);
  ASSERT_EQ(suggested.size(), 1u);
  EXPECT_EQ(suggested[0]["local_seconds"], 7199);
}

TEST_F(Usage, NothingIsSentWithoutTokenOrOverPlainHttp) {
  svc.reply("POST", "/api/usage", 200, "{}");
  cfg.set("cloud_token", " ");
  auto r = reporter();
  r->add(3);
  r->wait_idle();
  cfg.set("cloud_token", "dlx_t");
  cfg.set("cloud_url", "http://cloud.example");
  // Makes the second addition due again, so that the plain http address is what stops it and not
  // the hourly limit. The sum goes 3, 6 and finally 7.
  clock = clock + 3600;
  r->add(3);
  r->wait_idle();
  EXPECT_TRUE(svc.received().empty());
  EXPECT_DOUBLE_EQ(r->pending(), 6);
  // Once a token and a safe base are there, the next due addition sends the whole sum.
  cfg.set("cloud_url", svc.url());
  clock = clock + 3600;
  r->add(1);
  r->wait_idle();
  ASSERT_EQ(svc.received().size(), 1u);
  EXPECT_EQ(svc.received()[0].body, R"({"seconds":7.0})");
}

TEST_F(Usage, StateFilesThatMeanZero) {
  // A numeric string such as "12.5" is accepted, while negative, non-finite and unparsable values
  // read as zero. 1e400 is beyond the range of a double.
  const struct {
    const char* content;
    double seconds;
  } cases[] = {
      {R"({"seconds": 73.41})", 73.41},
      {R"({"seconds": "12.5"})", 12.5},
      {R"({"seconds": "abc"})", 0},
      {R"({"seconds": -5})", 0},
      {"[1, 2]", 0},
      {"{broken", 0},
      {R"({"seconds": null})", 0},
      {R"({"seconds": "nan"})", 0},
      {R"({"seconds": "inf"})", 0},
      {R"({"seconds": 1e400})", 0},
  };
  for (const auto& c : cases) {
    test::write_file(dir / UsageReporter::STATE_FILE, c.content);
    EXPECT_DOUBLE_EQ(read_usage_state(dir / UsageReporter::STATE_FILE), c.seconds) << c.content;
  }
  EXPECT_EQ(read_usage_state(dir / "missing.json"), 0.0);

  svc.reply("POST", "/api/usage", 500, "{}");
  auto r = reporter();
  // A new reporter sends its first valid addition at once, so the absence of requests shows that
  // these values were dropped.
  for (double bad : {0.0, -1.0, std::nan(""), double(INFINITY)}) r->add(bad);
  r->wait_idle();
  EXPECT_TRUE(svc.received().empty());
}

TEST(UpgradeOffer, OncePerWeekWithWholeHours) {
  TempDir dir;
  Config cfg;
  const double now = 1'700'000'000.5;
  auto offer = take_upgrade_offer(cfg, Json{{"local_seconds", 7199}}, now);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->rfind("Ти вже розпізнав понад 1 год своїм ключем.\nТариф «Свій ключ» за €5/міс", 0), 0u);
  EXPECT_EQ(cfg.get_int("upgrade_shown_at", 0), 1'700'000'000);
  // The saved time is the whole second 1700000000, so 604799.5 seconds have passed here, half a
  // second short of a week.
  EXPECT_FALSE(take_upgrade_offer(cfg, Json{{"local_seconds", 7199}}, now + 604799));
  // Hours are rounded down, and a string, negative or absent count gives 0. The space in " 0 год"
  // keeps it from matching inside "10 год".
  const struct {
    Json answer;
    const char* hours;
  } cases[] = {{Json{{"local_seconds", "99999"}}, " 0 год"},
               {Json{{"local_seconds", -7200}}, " 0 год"},
               {Json::object(), " 0 год"},
               {Json{{"local_seconds", 36000.0}}, " 10 год"}};
  double t = now + 604800;
  for (const auto& c : cases) {
    auto text = take_upgrade_offer(cfg, c.answer, t);
    ASSERT_TRUE(text) << c.answer.dump();
    EXPECT_NE(text->find(c.hours), std::string::npos) << *text;
    // Each offer stores its own time, so the next one needs another full week.
    t += 604800;
  }
}

}  // namespace
}  // namespace dorlix
