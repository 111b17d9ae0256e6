/*
 * Checks the hosted-service client against a fake HTTP service: which addresses count as local or
 * fit to receive secrets, how a base address is cleaned up, and what the calls send and read back.
 * The pattern is to set a reply, make the call, then inspect the last received request. A later
 * reply for the same method and path takes the place of the earlier one, which the failure cases
 * depend on.
 */
#include "core/config.h"
#include "core/errors.h"
#include "speech/cloud_client.h"
#include "support/fake_service.h"

#include <gtest/gtest.h>

namespace dorlix {
namespace {

using test::FakeService;

const std::string TOKEN = std::string(CLOUD_TOKEN_PREFIX) + "secret";

TEST(CloudUrl, LocalAddresses) {
  const struct {
    const char* url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1", true},     {"http://localhost:8000", true},      {"http://localhost/api", true},
      {"http://127.0.0.1:5/x", true}, {"http://localhost.evil.com", false}, {"http://127.0.0.1.nip.io", false},
      {"http://localhost:", false},   {"http://localhost:80ab", false},     {"https://localhost", false},
      {"http://example.com", false},  {"http://10.0.0.1", false},           {" http://localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_local_url(c.url), c.local) << c.url;
}

TEST(CloudUrl, BaseAndToken) {
  EXPECT_EQ(cloud_base(""), DEFAULT_CLOUD_URL);
  EXPECT_EQ(cloud_base("  https://my.host/// "), "https://my.host");
  EXPECT_EQ(CLOUD_TOKEN_PREFIX.size(), 4u);
  EXPECT_TRUE(is_cloud_token(TOKEN));
  EXPECT_FALSE(is_cloud_token("gsk_abc"));
  EXPECT_EQ(cloud_user_agent(), "Dorlix/1.6.1");
  EXPECT_TRUE(base_allows_secrets("https://x.example"));
  EXPECT_FALSE(base_allows_secrets("http://x.example"));
  // The trailing slash goes before /app is appended; otherwise the address would hold two slashes
  // in a row.
  Config cfg(Json{{"cloud_url", "https://c.example/"}});
  EXPECT_EQ(cloud_cabinet_url(cfg), "https://c.example/app");
}

TEST(CloudRegister, SendsTheAccountAndReadsTheToken) {
  FakeService svc;
  // The raw literal is split around TOKEN and leaves two spaces on each side of it, so the call
  // must trim what it reads.
  svc.reply("POST", "/api/register", 200, R"({"token": "  )" + TOKEN + R"(  "})");
  EXPECT_EQ(cloud_register(svc.url() + "/", "a@b.c", "Ім'я", true), TOKEN);
  const auto got = svc.received().back();
  // Compared as text, which also fixes the key order and keeps the Cyrillic name as UTF-8 instead
  // of escape sequences.
  EXPECT_EQ(got.body, R"({"email":"a@b.c","name":"Ім'я","local_key":true})");
  EXPECT_EQ(got.header("User-Agent"), "Dorlix/1.6.1");
  EXPECT_FALSE(got.has_header("Authorization"));
}

TEST(CloudRegister, Failures) {
  FakeService svc;
  const struct {
    int status;
    const char* body;
    const char* message;
  } cases[] = {
      {409, R"({"detail": "email taken"})", "email taken"},
      {429, R"({"detail": "too many"})", "too many"},
      {400, R"({"detail": ""})", "сервер відповів 400"},
      {500, "oops", "сервер відповів 500"},
  };
  // The server's detail is used as the message when it has text. An empty detail and a body that
  // is not JSON both fall back to a message made from the status code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    svc.reply("POST", "/api/register", c.status, c.body);
    try {
      cloud_register(svc.url(), "a@b.c", "", false);
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A success status is not enough: a token of blanks counts as no token.
  svc.reply("POST", "/api/register", 200, R"({"token": "  "})");
  try {
    cloud_register(svc.url(), "a@b.c", "", false);
    ADD_FAILURE() << "no error";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "сервер не повернув токен");
  }
}

TEST(CloudCalls, InsecureBaseSendsNothing) {
  Config cfg(Json{{"cloud_url", "http://cloud.example.com"}});
  auto expect_refused = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const UserError& e) {
      // The exact text tells this refusal from an error raised after trying to connect.
      EXPECT_STREQ(e.what(), "адреса сервера має починатись з https://");
    }
  };
  expect_refused([&] { cloud_register("http://cloud.example.com", "a@b.c", "", false); });
  expect_refused([&] { cloud_report_usage(cfg, TOKEN, 1); });
  expect_refused([&] { cloud_upload_meeting(cfg, TOKEN, Json::object()); });
  expect_refused([&] { cloud_telegram_link(cfg, TOKEN); });
  EXPECT_EQ(cloud_cabinet_url(cfg), "http://cloud.example.com/app");  // only opened in the browser
}

TEST(CloudCalls, UsageMeetingsAndTelegram) {
  FakeService svc;
  svc.reply("POST", "/api/usage", 200, R"({"suggest_upgrade": true, "local_seconds": 12})");
  svc.reply("POST", "/api/meetings", 200, R"({"id": "m1"})");
  svc.reply("POST", "/api/telegram/link", 200, R"({"url": "https://t.me/bot?start=x"})");
  Config cfg(Json{{"cloud_url", svc.url()}});

  EXPECT_EQ(cloud_report_usage(cfg, TOKEN, 12.3456)["suggest_upgrade"], true);
  auto got = svc.received().back();
  // Seconds are rounded to two decimals: 12.3456 goes out as 12.35.
  EXPECT_EQ(got.body, R"({"seconds":12.35})");
  EXPECT_EQ(got.header("Authorization"), "Bearer " + TOKEN);
  EXPECT_EQ(got.header("User-Agent"), "Dorlix/1.6.1");

  Json meeting{{"title", "Зустріч"},           {"meeting_id", "abc"},
               {"file_name", "meeting_x.md"},  {"finished_at", "2025-03-01T14:05:09"},
               {"transcript_markdown", "# t"}, {"summary_markdown", "s"}};
  EXPECT_EQ(cloud_upload_meeting(cfg, TOKEN, meeting)["id"], "m1");
  EXPECT_EQ(Json::parse(svc.received().back().body), meeting);

  EXPECT_EQ(cloud_telegram_link(cfg, TOKEN), "https://t.me/bot?start=x");
  got = svc.received().back();
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.header("Authorization"), "Bearer " + TOKEN);

  svc.reply("POST", "/api/telegram/link", 403, R"({"detail": "немає акаунта"})");
  try {
    cloud_telegram_link(cfg, TOKEN);
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_STREQ(e.what(), "немає акаунта");
  }
}

TEST(CloudCalls, Manifest) {
  Config defaults;
  EXPECT_EQ(cloud_manifest_url(defaults), std::string(DEFAULT_CLOUD_URL) + "/update.json");
  FakeService svc;
  svc.reply("GET", "/m.json", 200, R"({"version": "1.7.0"})");
  // The setting replaces the whole address, file name included, not just the base.
  Config cfg(Json{{"update_url", svc.url() + "/m.json"}});
  EXPECT_EQ(cloud_fetch_manifest(cfg)["version"], "1.7.0");
  EXPECT_EQ(svc.received().back().header("User-Agent"), "Dorlix/1.6.1");
}

}  // namespace
}  // namespace dorlix
