#include "audio/journal.h"
#include "dictation/auto_retry.h"
#include "dictation_fixture.h"

#include <fstream>

using namespace dorlix;
using namespace dorlix::test;

// Named, not anonymous: the test classes, outside it, derive from the fixture.
namespace dorlix::test {

inline constexpr const char* STT_PATH = "/openai/v1/audio/transcriptions";

// Time the retries see; the test moves it. The worker looks again every millisecond, so moving it
// needs no notification and a test never sleeps for the minutes it skips.
class RetryFakeClock : public RetryClock {
 public:
  double now_s() override { return now_.load(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double) override {
    ++waits_;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  void advance(double seconds) { now_.store(now_.load() + seconds); }
  // Returns once the worker has looked at the time as it is now and done all it had to: it waits
  // only between tries, and the second wait from here begins after a look that began after this.
  void settle() {
    const long from = waits_.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waits_.load() < from + 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

 private:
  std::atomic<long> waits_{0};
  std::atomic<double> now_{std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()};
};

template <class Pred>
bool eventually(Pred pred, int timeout_ms = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class AutoRetryTest : public DictationTest {
 protected:
  AutoRetryTest() {
    // Refused until a test brings the service up on this port.
    port = FakeService::refused_port();
    cfg->set("groq_base_url", "http://127.0.0.1:" + std::to_string(port));
    mic.pcm = tone_pcm(1.0);
  }
  ~AutoRetryTest() override {
    if (cycle) cycle->wait_idle();
    retries.reset();
  }

  AutoRetry& make_retries() {
    AutoRetryHooks hooks;
    hooks.set_clipboard = [this](const std::string& text) {
      seen.add("clipboard:" + text);
      return true;
    };
    hooks.recognized = [this](const std::string& id, const std::string& text) {
      std::lock_guard lock(recognized_mutex);
      recognized.emplace_back(id, text);
    };
    hooks.probe = [this] {
      ++probes;
      return speech_service_reachable(*cfg);
    };
    hooks.clock = clock;
    retries = std::make_unique<AutoRetry>(*cfg, *store, "gsk_test", "gsk_test", hooks);
    retry_later = [this](const std::string& id) { retries->add(id); };
    return *retries;
  }

  // The speech service from now on, on the port that refused so far; answers in turn, the last
  // one for every request after.
  FakeService& bring_up(std::vector<std::pair<int, std::string>> answers) {
    service = std::make_unique<FakeService>(port);
    service->on("POST", STT_PATH, [this, answers](const Received&, httplib::Response& res) {
      const std::size_t n = served++;
      {
        std::lock_guard lock(recognized_mutex);
        request_times.push_back(clock->now_s());
      }
      const auto& [status, text] = answers[std::min(n, answers.size() - 1)];
      res.status = status;
      res.set_content(status == 200 ? Json{{"text", text}}.dump() : std::string(R"({"error": "busy"})"),
                      "application/json");
      // Long enough for a second request to overlap, if one were ever sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    return *service;
  }

  // A record as a network failure leaves it: a WAV, "failed", the marker.
  std::string waiting_record(int tries = 0, double age_s = 0) {
    const std::string id = store->add_pending(write_wav(tone_pcm(1.0), 16000), 1.0).value();
    store->update(id, Json{{"status", "failed"},
                           {"error", "мережева помилка: Connection refused"},
                           {AUTO_RETRY_KEY, auto_retry_marker(tries, clock->now_s() - age_s)}});
    return id;
  }

  Json record(const std::string& id) { return store->get(id).value_or(Json()); }

  std::vector<std::pair<std::string, std::string>> recognized_now() {
    std::lock_guard lock(recognized_mutex);
    return recognized;
  }
  std::vector<double> request_times_now() {
    std::lock_guard lock(recognized_mutex);
    return request_times;
  }

  int port = 0;
  std::shared_ptr<RetryFakeClock> clock = std::make_shared<RetryFakeClock>();
  std::unique_ptr<FakeService> service;
  std::atomic<std::size_t> served{0};
  std::atomic<int> probes{0};
  std::mutex recognized_mutex;
  std::vector<std::pair<std::string, std::string>> recognized;
  std::vector<double> request_times;
  std::unique_ptr<AutoRetry> retries;
};

}  // namespace dorlix::test

TEST(AutoRetryRules, OnlyFailuresALaterTryCanFixAreRetried) {
  const struct {
    const char* name;
    std::exception_ptr error;
    bool retry;
  } cases[] = {
      {"refused", std::make_exception_ptr(NetworkError("мережева помилка: Connection refused")), true},
      {"time-out", std::make_exception_ptr(NetworkError("сервер не відповів за 120 с", true)), true},
      {"500", std::make_exception_ptr(HttpStatusError(500, "", "HTTP 500")), true},
      {"503", std::make_exception_ptr(HttpStatusError(503, "", "HTTP 503")), true},
      {"504", std::make_exception_ptr(HttpStatusError(504, "", "HTTP 504")), true},
      {"400", std::make_exception_ptr(HttpStatusError(400, "", "HTTP 400")), false},
      {"401", std::make_exception_ptr(HttpStatusError(401, "", "HTTP 401")), false},
      {"413", std::make_exception_ptr(HttpStatusError(413, "", "HTTP 413")), false},
      {"429", std::make_exception_ptr(HttpStatusError(429, "", "HTTP 429")), false},
      {"hosted quota", std::make_exception_ptr(UserError("Місячний ліміт вичерпано")), false},
      {"not a WAV", std::make_exception_ptr(WavError("not a RIFF file")), false},
      {"anything else", std::make_exception_ptr(std::runtime_error("boom")), false},
      {"not an exception", std::make_exception_ptr(42), false},
      {"none", std::exception_ptr(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worth_retrying_later(c.error), c.retry) << c.name;
  }
  const double pauses[] = {15, 30, 60, 120, 240, 480, 960, 1800, 1800};
  for (int tries = 1; tries <= 9; ++tries) EXPECT_EQ(auto_retry_pause_s(tries), pauses[tries - 1]) << tries;
}

TEST_F(AutoRetryTest, LiveFailureIsMarkedOnlyWhenALaterTryCanHelp) {
  const struct {
    const char* name;
    int status;  // 0: connection refused
    bool marked;
  } cases[] = {{"refused", 0, true}, {"503", 503, true}, {"400", 400, false}, {"401", 401, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeService> answering;
    if (c.status != 0) {
      answering = std::make_unique<FakeService>();
      answering->reply("POST", STT_PATH, c.status, R"({"error": "x"})");
      cfg->set("groq_base_url", answering->url());
    }
    dictate(0.5);
    const Json last = records().front();
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last.contains(AUTO_RETRY_KEY), c.marked) << last.dump();
    EXPECT_EQ(seen.with("retry_later:" + last["id"].get<std::string>()).size(), c.marked ? 1u : 0u);
    if (c.marked) {
      EXPECT_EQ(last[AUTO_RETRY_KEY]["tries"], 0);
      EXPECT_NEAR(last[AUTO_RETRY_KEY]["since"].get<double>(), clock->now_s(), 60);
    }
  }
}

// The whole road: three dictations while the service refuses, then it answers 503 once, then
// answers. Each record ends "ok" in order with the live pipeline's text, nothing is pasted.
TEST_F(AutoRetryTest, DictationsMadeOfflineEndOkInOrderOnceTheServiceAnswers) {
  cfg->set("append_trailing_space", true);
  make_retries().start();
  make_cycle();
  for (int i = 0; i < 3; ++i) dictate(0.5);
  auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  std::vector<std::string> ids;
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) ids.push_back((*it)["id"].get<std::string>());

  clock->advance(AUTO_RETRY_MIN_GAP_S);
  ASSERT_TRUE(eventually([&] { return probes.load() >= 1; }));
  clock->settle();
  EXPECT_EQ(probes.load(), 1) << "probes wait their interval while the service refuses";

  bring_up({{503, ""}, {200, "First one."}, {200, "Second one."}, {200, "Third one send it."}});
  clock->advance(AUTO_RETRY_PROBE_S);
  ASSERT_TRUE(eventually([&] { return record(ids[0])[AUTO_RETRY_KEY].value("tries", 0) == 1; }))
      << record(ids[0]).dump();
  EXPECT_EQ(record(ids[0])["status"], "failed");
  EXPECT_EQ(record(ids[0])["error"], "HTTP 503");
  clock->advance(AUTO_RETRY_MIN_GAP_S - 1);
  clock->settle();
  EXPECT_EQ(served.load(), 1u) << "the pause after a failed try holds every record back";

  clock->advance(1);
  ASSERT_TRUE(eventually([&] { return recognized_now().size() == 3; })) << records().front().dump();
  const std::vector<std::string> texts = {"First one. ", "Second one. ", "Third one "};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recognized_now()[i].first, ids[i]) << "oldest first";
    const Json r = record(ids[i]);
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["text"], texts[i]) << "rules, send command cut, trailing space";
    EXPECT_EQ(r["error"], "");
    EXPECT_FALSE(r.contains(AUTO_RETRY_KEY));
  }
  EXPECT_EQ(seen.with("clipboard:").back(), "clipboard:Third one ");
  EXPECT_TRUE(seen.with("paste").empty());
  EXPECT_TRUE(seen.with("submit").empty()) << "a spoken send command is cut but not acted on";
  EXPECT_EQ(service->max_in_flight(), 1);
}

TEST_F(AutoRetryTest, TwoHundredWaitingRecordsGoOneAtATimeOldestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(waiting_record());
  // Retention would otherwise have dropped all but the newest 50 at the next dictation.
  store->cleanup_old();
  ASSERT_EQ(store->list_recent(1000).size(), 200u);
  bring_up({{200, "Text."}});
  make_retries().start();
  ASSERT_TRUE(eventually([&] { return recognized_now().size() == 200; }, 120000)) << recognized_now().size();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(recognized_now()[i].first, ids[i]) << i;
  EXPECT_EQ(service->max_in_flight(), 1);
  EXPECT_EQ(served.load(), 200u);
  EXPECT_EQ(probes.load(), 1) << "once one got through, the next goes without a probe";
}

TEST_F(AutoRetryTest, PauseGrowsAndTriesEndAfterEightOrADay) {
  const std::string expired = waiting_record(2, AUTO_RETRY_MAX_AGE_S + 1);
  const std::string id = waiting_record();
  bring_up({{503, ""}});
  make_retries().start();
  ASSERT_TRUE(eventually([&] { return served.load() == 1; }));
  for (int tries = 1; tries < AUTO_RETRY_MAX_TRIES; ++tries) {
    SCOPED_TRACE(tries);
    ASSERT_TRUE(eventually([&] { return record(id)["status"] == "failed"; }));
    clock->advance(auto_retry_pause_s(tries) - 1);
    clock->settle();
    ASSERT_EQ(served.load(), static_cast<std::size_t>(tries));
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return served.load() == static_cast<std::size_t>(tries + 1); }));
  }
  ASSERT_TRUE(eventually([&] { return !record(id).contains(AUTO_RETRY_KEY); }));
  EXPECT_EQ(record(id)["status"], "failed");
  EXPECT_EQ(record(id)["error"], "HTTP 503");
  clock->advance(AUTO_RETRY_MAX_AGE_S);
  clock->settle();
  EXPECT_EQ(served.load(), static_cast<std::size_t>(AUTO_RETRY_MAX_TRIES));

  const Json old = record(expired);
  EXPECT_FALSE(old.contains(AUTO_RETRY_KEY)) << "a day after its first failure it is not tried";
  EXPECT_EQ(old["status"], "failed");
  EXPECT_EQ(old["error"], "мережева помилка: Connection refused");
}

TEST_F(AutoRetryTest, RecordsThatChangedMeanwhileAreLeftAlone) {
  bring_up({{200, "Hello again."}});
  make_cycle();
  const std::string deleted = "2020-01-01_00-00-00_000";
  const std::string by_hand = waiting_record();
  ASSERT_EQ(cycle->retry_dictation(by_hand).first, "ok");
  EXPECT_FALSE(record(by_hand).contains(AUTO_RETRY_KEY)) << "a retry by hand takes it out";
  const std::string no_audio = waiting_record();
  std::filesystem::remove(record(no_audio)["file"].get<std::string>());
  // A try the last run did not finish.
  const std::string cut_short = waiting_record();
  store->update(cut_short, Json{{"status", "pending"}});

  AutoRetry& r = make_retries();
  r.add(deleted);
  r.add(by_hand);
  r.start();
  clock->advance(AUTO_RETRY_MIN_GAP_S);
  ASSERT_TRUE(eventually([&] { return record(cut_short)["status"] == "ok"; })) << record(cut_short).dump();
  ASSERT_TRUE(eventually([&] { return !record(no_audio).contains(AUTO_RETRY_KEY); }));
  EXPECT_EQ(record(no_audio)["status"], "failed");
  EXPECT_EQ(record(no_audio)["error"], "Аудіо-файл не знайдено на диску");
  EXPECT_FALSE(store->get(deleted));
  // The record turns ok before the worker reports it.
  ASSERT_TRUE(eventually([&] { return recognized_now().size() == 1; })) << recognized_now().size();
  EXPECT_EQ(recognized_now()[0].first, cut_short);

  clock->advance(AUTO_RETRY_MAX_AGE_S);
  clock->settle();
  EXPECT_EQ(served.load(), 2u) << "the retry by hand and the cut-short record; nothing loops";
}

// QNetworkInformation stand-in: a test cannot take the machine's network up and down, so it
// reports the link itself, as the desktop's back-end would.
TEST_F(AutoRetryTest, DesktopLinkHoldsTriesBackAndFlappingCausesNoBurst) {
  for (int i = 0; i < 3; ++i) waiting_record();
  bring_up({{503, ""}});
  AutoRetry& r = make_retries();
  r.set_link(LinkState::offline);
  r.start();
  clock->advance(600);
  clock->settle();
  EXPECT_EQ(served.load(), 0u);
  EXPECT_EQ(probes.load(), 0) << "no probe while the desktop says there is no network";

  r.set_link(LinkState::online);
  clock->advance(AUTO_RETRY_SETTLE_S);
  ASSERT_TRUE(eventually([&] { return served.load() == 1; }));

  // A second per flip, for ten minutes.
  for (int second = 0; second < 600; ++second) {
    r.set_link(second % 2 ? LinkState::offline : LinkState::online);
    clock->settle();
    clock->advance(1);
    clock->settle();
  }
  const auto times = request_times_now();
  EXPECT_GE(times.size(), 2u);
  EXPECT_LE(times.size(), static_cast<std::size_t>(1 + 600 / AUTO_RETRY_MIN_GAP_S));
  // Stamped on arrival, while the pause counts from the try's start: on a loaded machine the
  // clock can take a step or two while a request is on its way. A burst would be 0 or 1 s apart.
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], AUTO_RETRY_MIN_GAP_S - 2 - 1e-6) << i;
  }
  EXPECT_EQ(service->max_in_flight(), 1);
}

TEST_F(AutoRetryTest, SwitchedOffNothingIsTriedAndTheRecordsWait) {
  cfg->set("auto_retry_failed", false);
  const std::string id = waiting_record();
  bring_up({{200, "Later."}});
  make_retries().start();
  clock->advance(3600);
  clock->settle();
  EXPECT_EQ(served.load(), 0u);
  EXPECT_EQ(probes.load(), 0);
  EXPECT_TRUE(record(id).contains(AUTO_RETRY_KEY));

  cfg->set("auto_retry_failed", true);
  clock->advance(AUTO_RETRY_PROBE_S);
  ASSERT_TRUE(eventually([&] { return record(id)["status"] == "ok"; }));
}

TEST_F(AutoRetryTest, RecoveredJournalWhoseFirstTryFailsJoinsTheRetries) {
  const auto journal = store->audio_dir() / "2026-12-14_05-00-00_000.pcm.part";
  write_file(journal, tone_pcm(2.0));
  write_file(journal_meta_path(journal), journal_meta_text(16000));
  make_retries().start();
  make_cycle().recover_interrupted_recordings();
  cycle->wait_idle();
  const Json recovered = records().front();
  const std::string id = recovered["id"].get<std::string>();
  EXPECT_EQ(recovered["status"], "failed");
  ASSERT_TRUE(recovered.contains(AUTO_RETRY_KEY)) << recovered.dump();

  bring_up({{200, "Recovered words."}});
  clock->advance(AUTO_RETRY_MIN_GAP_S);
  ASSERT_TRUE(eventually([&] { return record(id)["status"] == "ok"; }));
  EXPECT_EQ(record(id)["text"], "Recovered words.");
  ASSERT_TRUE(eventually([&] { return !seen.with("clipboard:").empty(); }));
  EXPECT_EQ(seen.with("clipboard:").back(), "clipboard:Recovered words.");
  EXPECT_TRUE(seen.with("paste").empty());
}
