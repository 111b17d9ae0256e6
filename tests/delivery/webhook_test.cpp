#include "delivery/cloud_sync.h"
#include "delivery/webhook.h"
#include "delivery_fixture.h"
#include "core/log.h"
#include "platform/secret_store.h"
#include "support/fake_service.h"

#include <gtest/gtest.h>

namespace dorlix {
namespace {

using test::Delivery;
using test::LogLines;
using test::Seen;
using test::TempDir;
using test::TlsReceiver;

const std::string SECRET = "ключ-42";
const std::string TRANSCRIPT =
    "# Зустріч з клієнтом\nЯ: привіт 🙂\n\n## Summary (AI)\nВсе добре.\n";

struct DirectFixture : ::testing::Test {
  TempDir data;
  TlsReceiver receiver;
  Seen seen;
  std::filesystem::path transcript = data / "meeting_2025-01-31_09-05.md";

  void SetUp() override { test::write_file(transcript, TRANSCRIPT); }

  void send(const Config& cfg, const std::string& id = "0b9a-uuid") {
    _send_meeting_webhook(test::env_of(cfg, data.path(), seen), transcript, test::window_of(seen), id);
  }
  Json config(Json extra = Json::object()) const {
    Json map{{"webhook_url", receiver.url()}, {"webhook_secret", "  " + SECRET + " "}};
    for (const auto& [k, v] : extra.items()) map[k] = v;
    return map;
  }
};

TEST_F(DirectFixture, DeliversOneSignedPostAndLeavesNoQueueFile) {
  LogLines log;
  Config cfg(config());
  send(cfg);
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("User-Agent"), "Dorlix/1.6.1");
  EXPECT_TRUE(test::python_verifies(got[0].body, got[0].header("X-Dorlix-Signature"), SECRET));
  EXPECT_TRUE(test::python_hash_matches(got[0].body));
  const Json payload = Json::parse(got[0].body);
  EXPECT_EQ(payload["transcript_markdown"], TRANSCRIPT);
  EXPECT_EQ(payload["meeting_id"], "0b9a-uuid");
  EXPECT_EQ(payload["title"], "Зустріч з клієнтом");
  EXPECT_EQ(seen.copy_lines(), (std::vector<std::string>{"AI|📤 Транскрипт передано у вебхук."}));
  EXPECT_TRUE(test::queue_files(data.path()).empty());
  EXPECT_TRUE(seen.pauses.empty());
  EXPECT_EQ(log.all().find(SECRET), std::string::npos);
}

TEST_F(DirectFixture, PayloadIsQueuedBeforeTheFirstTryAndGoesOnceDelivered) {
  receiver.stop();
  Config cfg(config());
  std::vector<std::vector<std::string>> queue_during_pauses;
  WebhookEnv env = test::env_of(cfg, data.path(), seen);
  env.sleep = [&](double s) {
    seen.pauses.push_back(s);
    queue_during_pauses.push_back(test::queue_files(data.path()));
    if (seen.pauses.size() == 2) receiver.start();  // down for two tries, then up on the same port
  };
  _send_meeting_webhook(env, transcript, test::window_of(seen), "m-1");
  EXPECT_EQ(seen.pauses, (std::vector<double>{5, 15}));
  EXPECT_EQ(queue_during_pauses, (std::vector<std::vector<std::string>>{{"m-1.json"}, {"m-1.json"}}));
  EXPECT_EQ(receiver.received().size(), 1u);
  EXPECT_TRUE(test::queue_files(data.path()).empty());
  EXPECT_EQ(seen.copy_lines().back(), "AI|📤 Транскрипт передано у вебхук.");
}

TEST_F(DirectFixture, FailuresRetryFourTimesThenStayQueuedWhole) {
  const struct {
    const char* name;
    std::function<void(TlsReceiver&)> setup;
    std::string error;
  } cases[] = {
      {"404", [](TlsReceiver& r) { r.answer(404); }, "код 404"},
      {"500", [](TlsReceiver& r) { r.answer(500); }, "код 500"},
      // A final 3xx took no body: not delivered.
      {"304", [](TlsReceiver& r) { r.answer(304); }, "код 304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen local;
    std::filesystem::remove_all(_webhook_queue_dir(data.path()));
    c.setup(receiver);
    const auto before = receiver.received().size();
    Config cfg(config());
    _send_meeting_webhook(test::env_of(cfg, data.path(), local), transcript, test::window_of(local), "m-2");
    EXPECT_EQ(receiver.received().size() - before, 4u);
    EXPECT_EQ(local.pauses, (std::vector<double>{5, 15, 45, 90}));
    EXPECT_EQ(local.copy_lines(), (std::vector<std::string>{"AI|Вебхук не відповів: " + c.error}));
    ASSERT_EQ(test::queue_files(data.path()), (std::vector<std::string>{"m-2.json"}));
    const Json queued = Json::parse(test::read_file(_webhook_queue_dir(data.path()) / "m-2.json"));
    EXPECT_EQ(queued["transcript_markdown"], TRANSCRIPT);
    EXPECT_FALSE(queued.contains("_attempts"));
  }
}

TEST_F(DirectFixture, RedirectToPlainHttpIsRefusedAndTheLogNamesOnlyTheServer) {
  test::FakeService plain;
  plain.reply("POST", "/hook", 200, "{}");
  receiver.on([&](const Delivery&, httplib::Response& res) { res.set_redirect(plain.url() + "/hook", 307); });
  LogLines log;
  const std::string server = "https://127.0.0.1:" + std::to_string(receiver.port());
  const std::string with_secrets =
      "https://user:pa55word@127.0.0.1:" + std::to_string(receiver.port()) + "/hook?token=qu3ry-secret#fr4g";
  Config cfg(config({{"webhook_url", with_secrets}}));
  send(cfg, "m-3");
  EXPECT_TRUE(plain.received().empty());
  EXPECT_EQ(test::queue_files(data.path()), (std::vector<std::string>{"m-3.json"}));

  receiver.answer(200);
  seen.lines.clear();
  send(cfg, "m-4");
  EXPECT_EQ(seen.copy_lines(), (std::vector<std::string>{"AI|📤 Транскрипт передано у вебхук."}));
  EXPECT_TRUE(log.has("webhook OK (" + server + ")\n")) << log.all();
  for (const char* hidden : {"pa55word", "qu3ry-secret", "fr4g", "/hook"}) {
    EXPECT_FALSE(log.has(hidden)) << hidden << "\n" << log.all();
  }
}

TEST(WebhookAddressForLog, KeepsSchemeHostAndPortOnly) {
  const struct {
    std::string url;
    std::string logged;
  } cases[] = {
      {"https://hooks.example.com/services/T0/B1/s3cr3t", "https://hooks.example.com"},
      {"https://u:p@example.com:8443/in?key=s3cr3t", "https://example.com:8443"},
      {"https://[::1]:9000/x", "https://[::1]:9000"},
      {"https://", "(адреса)"},
      {"not a url at all", "(адреса)"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_log(c.url), c.logged) << c.url;
}

// Every redirect status takes the same signed bytes to the new address, as a POST.
TEST_F(DirectFixture, RedirectedPostArrivesWithTheSameSignedBytes) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    Seen local;
    std::filesystem::remove_all(_webhook_queue_dir(data.path()));
    test::redirect_hook(receiver, status, test::moved_url(receiver));
    const auto before = receiver.received().size();
    Config cfg(config());
    _send_meeting_webhook(test::env_of(cfg, data.path(), local), transcript, test::window_of(local), "r-1");
    const auto got = receiver.received();
    ASSERT_EQ(got.size() - before, 2u);
    const Delivery& first = got[before];
    const Delivery& moved = got[before + 1];
    EXPECT_EQ(moved.path, "/moved");
    EXPECT_EQ(moved.body, first.body);
    EXPECT_EQ(Json::parse(moved.body)["meeting_id"], "r-1");
    EXPECT_EQ(moved.header("X-Dorlix-Signature"), first.header("X-Dorlix-Signature"));
    EXPECT_TRUE(test::python_verifies(moved.body, moved.header("X-Dorlix-Signature"), SECRET));
    EXPECT_EQ(local.copy_lines(), (std::vector<std::string>{"AI|📤 Транскрипт передано у вебхук."}));
    EXPECT_TRUE(test::queue_files(data.path()).empty());
    EXPECT_TRUE(local.pauses.empty());
  }
}

TEST_F(DirectFixture, RedirectThatCannotBeFollowedLeavesThePayloadQueued) {
  test::RefusingPort refusing;
  test::redirect_hook(receiver, 302, refusing.url());
  Config cfg(config());
  send(cfg, "r-2");
  EXPECT_EQ(receiver.received().size(), 4u);
  const auto lines = seen.copy_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("AI|Вебхук не відповів: мережева помилка")) << lines[0];
  ASSERT_EQ(test::queue_files(data.path()), (std::vector<std::string>{"r-2.json"}));
  EXPECT_EQ(Json::parse(test::read_file(_webhook_queue_dir(data.path()) / "r-2.json"))["transcript_markdown"],
            TRANSCRIPT);
}

// The log says the payload was queued only when it was left in the queue.
TEST_F(DirectFixture, QueueLogLinesTellWhatHappened) {
  const struct {
    const char* name;
    int status;
    bool queue_blocked;  // a plain file where the queue folder goes
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"delivered", 200, false, {"webhook OK ("}, {"покладено в чергу", "поклав у чергу", "не покладено"}},
      {"failed",
       500,
       false,
       {"вебхук покладено в чергу: q.json", "webhook не вдався, поклав у чергу: код 500"},
       {"не покладено"}},
      {"failed, queue unwritable",
       500,
       true,
       {"не зміг покласти вебхук у чергу", "webhook не вдався, у чергу не покладено: код 500"},
       {"вебхук покладено в чергу", "поклав у чергу"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto qdir = _webhook_queue_dir(data.path());
    std::filesystem::remove_all(qdir);
    if (c.queue_blocked) test::write_file(qdir, "not a folder");
    receiver.answer(c.status);
    Seen local;
    LogLines log;
    Config cfg(config());
    _send_meeting_webhook(test::env_of(cfg, data.path(), local), transcript, test::window_of(local), "q");
    for (const auto& part : c.present) EXPECT_TRUE(log.has(part)) << part << "\n" << log.all();
    for (const auto& part : c.absent) EXPECT_FALSE(log.has(part)) << part << "\n" << log.all();
    EXPECT_EQ(std::filesystem::is_regular_file(qdir / "q.json"), c.status != 200 && !c.queue_blocked);
  }
  std::filesystem::remove_all(_webhook_queue_dir(data.path()));
}

TEST_F(DirectFixture, BodyLimitSendsTheStub) {
  // The limit's floor is 10000 bytes, so the transcript is padded past it.
  const std::string big = TRANSCRIPT + std::string(20000, 'x');
  test::write_file(transcript, big);
  Config at_size(config());
  send(at_size, "size");
  const std::size_t body_size = receiver.received().back().body.size();
  // Exactly at the limit goes whole; one byte over goes as the stub, with its window line.
  for (const auto& [limit, stub] :
       std::vector<std::pair<std::size_t, bool>>{{body_size, false}, {body_size - 1, true}}) {
    Seen local;
    Config cfg(config({{"webhook_max_body", std::to_string(limit)}}));
    _send_meeting_webhook(test::env_of(cfg, data.path(), local), transcript, test::window_of(local), "size");
    const Json got = Json::parse(receiver.received().back().body);
    EXPECT_EQ(got.contains("transcript_truncated"), stub) << limit;
    const std::vector<std::string> expected =
        stub ? std::vector<std::string>{"AI|Транскрипт завеликий для вебхука — передано скорочений запис, повний "
                                        "лишився локально.",
                                        "AI|📤 Транскрипт передано у вебхук."}
             : std::vector<std::string>{"AI|📤 Транскрипт передано у вебхук."};
    EXPECT_EQ(local.copy_lines(), expected);
  }
}

TEST_F(DirectFixture, A413IsAnsweredWithTheStubWithinTheSameTry) {
  // The summary rides along whole in the stub, so the bulk is in the transcript before it.
  test::write_file(transcript, std::string(30000, 'x') + TRANSCRIPT);
  receiver.stop();
  receiver.set_max_body(20000);
  receiver.start();
  Config cfg(config());
  send(cfg, "big");
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 1u);  // the server refused the full body before its handler ran
  const Json stub = Json::parse(got[0].body);
  EXPECT_EQ(stub["transcript_truncated"], true);
  EXPECT_TRUE(test::python_verifies(got[0].body, got[0].header("X-Dorlix-Signature"), SECRET));
  EXPECT_TRUE(test::python_hash_matches(got[0].body));
  EXPECT_TRUE(seen.pauses.empty());
  EXPECT_TRUE(test::queue_files(data.path()).empty());
}

TEST_F(DirectFixture, AddressesAndUnreadableTranscripts) {
  const struct {
    std::string url;
    std::vector<std::string> lines;
    std::size_t posts;
    bool queued;
  } cases[] = {
      {"", {}, 0, false},
      {"http://127.0.0.1/hook", {"AI|Вебхук пропущено: адреса має бути https://"}, 0, false},
      {"  " + receiver.url() + " \n", {"AI|📤 Транскрипт передано у вебхук."}, 1, false},
      {"https://", {"AI|Вебхук не відповів: "}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Seen local;
    std::filesystem::remove_all(_webhook_queue_dir(data.path()));
    const auto before = receiver.received().size();
    Config cfg(config({{"webhook_url", c.url}}));
    _send_meeting_webhook(test::env_of(cfg, data.path(), local), transcript, test::window_of(local), "u");
    EXPECT_EQ(receiver.received().size() - before, c.posts);
    auto lines = local.copy_lines();
    if (c.queued && !lines.empty()) lines[0] = lines[0].substr(0, c.lines[0].size());  // curl's own words follow
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(!test::queue_files(data.path()).empty(), c.queued);
  }

  std::filesystem::remove_all(_webhook_queue_dir(data.path()));
  Config cfg(config());
  Seen local;
  _send_meeting_webhook(test::env_of(cfg, data.path(), local), data / "missing.md", test::window_of(local), "x");
  EXPECT_TRUE(local.copy_lines().empty());
  EXPECT_TRUE(test::queue_files(data.path()).empty());
}

TEST_F(DirectFixture, ATranscriptOfThirtyMegabytesGoesAsTheStub) {
  std::string huge;
  huge.reserve(30u << 20);
  while (huge.size() < (30u << 20)) huge += "Я: рядок довгої зустрічі\n";
  test::write_file(transcript, huge);
  Config cfg(config());
  send(cfg, "huge");
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LT(got[0].body.size(), 20000u);
  EXPECT_EQ(Json::parse(got[0].body)["transcript_bytes"], huge.size());
  // The queue held the whole payload until the receiver took the stub.
  EXPECT_TRUE(test::queue_files(data.path()).empty());
}

TEST_F(DirectFixture, WhatTheAnswerBodyDoes) {
  const struct {
    const char* name;
    std::function<void(httplib::Response&)> answer;
    bool delivered;
  } cases[] = {
      {"10 MB", [](httplib::Response& res) { res.set_content(std::string(10u << 20, 'a'), "text/plain"); }, true},
      // Headers promise more than comes: the status alone does not prove the receiver took it.
      {"closed mid-answer",
       [](httplib::Response& res) {
         res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
           sink.write("abc", 3);
           return false;
         });
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen local;
    std::filesystem::remove_all(_webhook_queue_dir(data.path()));
    receiver.on([&](const Delivery&, httplib::Response& res) { c.answer(res); });
    Config cfg(config());
    _send_meeting_webhook(test::env_of(cfg, data.path(), local), transcript, test::window_of(local), "ans");
    EXPECT_EQ(test::queue_files(data.path()).empty(), c.delivered);
    EXPECT_EQ(local.pauses.size(), c.delivered ? 0u : 4u);
  }
}

TEST_F(DirectFixture, SecretAndTokenComeFromTheKeyringAndLandNowhereElse) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: start the rig (scripts/rig-up)";
  const std::string token = "dlx_keyring-token";
  auto storage = [&] {
    auto st = std::make_shared<ConfigStorage>();
    st->config_path = data / "config.json";
    st->data_dir = data.path();
    st->secrets = make_system_secret_store("DorlixWebhookTest-" + std::to_string(::getpid()));
    return st;
  };
  test::FakeService cloud;
  cloud.on("POST", "/api/meetings", [&](const test::Received& got, httplib::Response& res) {
    const bool ascii = std::all_of(got.body.begin(), got.body.end(), [](char c) { return (c & 0x80) == 0; });
    res.status = got.header("Authorization") == "Bearer " + token && ascii ? 200 : 401;
    res.set_content("{}", "application/json");
  });
  {
    auto first = load_config(storage());
    first->set("webhook_url", receiver.url());
    first->set("webhook_secret", SECRET);
    first->set("cloud_sync_enabled", true);
    first->set("cloud_token", token);
    first->set("cloud_url", cloud.url());
    first->save();
  }
  const Json file = Json::parse(test::read_file(data / "config.json"));
  EXPECT_EQ(file["webhook_secret"], "");
  EXPECT_EQ(file["cloud_token"], "");

  LogLines log;
  auto cfg = load_config(storage());
  receiver.answer(500);  // one failure first, so the queue file and the retry log exist
  WebhookEnv env = test::env_of(*cfg, data.path(), seen);
  std::vector<std::string> queued_texts;
  env.sleep = [&](double) {
    for (const auto& name : test::queue_files(data.path())) {
      queued_texts.push_back(test::read_file(_webhook_queue_dir(data.path()) / name));
    }
    receiver.answer(200);
  };
  _send_meeting_webhook(env, transcript, test::window_of(seen), "kr-1");
  CloudSyncEnv cloud_env;
  cloud_env.cfg = cfg.get();
  cloud_env.sleep = [](double) {};
  _sync_meeting_cloud(cloud_env, transcript, test::window_of(seen), "kr-1");

  const auto got = receiver.received().back();
  EXPECT_TRUE(test::python_verifies(got.body, got.header("X-Dorlix-Signature"), SECRET));
  EXPECT_EQ(Json::parse(got.body)["transcript_markdown"], test::read_file(transcript));
  EXPECT_EQ(seen.copy_lines(),
            (std::vector<std::string>{"AI|📤 Транскрипт передано у вебхук.",
                                      "AI|☁️ Зустріч синхронізована в кабінет."}));
  ASSERT_EQ(queued_texts.size(), 1u);
  for (const std::string& secret : {SECRET, token}) {
    EXPECT_EQ(queued_texts[0].find(secret), std::string::npos);
    EXPECT_EQ(log.all().find(secret), std::string::npos);
    EXPECT_EQ(test::read_file(data / "config.json").find(secret), std::string::npos);
  }

  cfg->set("webhook_secret", "");
  cfg->set("cloud_token", "");
  cfg->save();
}

}  // namespace
}  // namespace dorlix
