#include "delivery/cloud_sync.h"
#include "delivery_fixture.h"
#include "support/fake_service.h"

#include <gtest/gtest.h>

namespace dorlix {
namespace {

using test::FakeService;
using test::Seen;
using test::TempDir;

const std::string TOKEN = "dlx_token-7";

struct CloudFixture : ::testing::Test {
  TempDir data;
  FakeService cloud;
  Seen seen;
  std::filesystem::path transcript = data / "meeting_2025-02-03_10-00.md";

  void SetUp() override { test::write_file(transcript, "# Дзвінок 🚀\r\nЯ: так\r\n\n## Summary (AI)\n Підсумок \n"); }
  Config config(Json extra = Json::object()) const {
    Json map{{"cloud_sync_enabled", true}, {"cloud_token", "  " + TOKEN + "\t"}, {"cloud_url", cloud.url() + "//"}};
    for (const auto& [k, v] : extra.items()) map[k] = v;
    return Config(map);
  }
  void sync(const Config& cfg, Seen& into) {
    CloudSyncEnv env;
    env.cfg = &cfg;
    env.sleep = [&into](double s) { into.pauses.push_back(s); };
    _sync_meeting_cloud(env, transcript, test::window_of(into), "mid-1");
  }
};

TEST_F(CloudFixture, SendsSixMembersAsAsciiWithTheTrimmedToken) {
  cloud.reply("POST", "/api/meetings", 200, R"({"id": "srv-1"})");
  Config cfg = config();
  sync(cfg, seen);
  const auto got = cloud.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/meetings");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer " + TOKEN);
  EXPECT_EQ(got[0].header("User-Agent"), "Dorlix/1.6.1");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  const std::string& body = got[0].body;
  EXPECT_EQ(body.find_first_of(std::string("\x80\xff", 2)), std::string::npos);
  for (unsigned char c : body) ASSERT_LT(c, 0x80);
  EXPECT_TRUE(body.starts_with("{\"title\": \"\\u0414\\u0437\\u0432\\u0456\\u043d\\u043e\\u043a \\ud83d\\ude80\", "
                               "\"meeting_id\": \"mid-1\", \"file_name\": \"meeting_2025-02-03_10-00.md\", "))
      << body;
  const Json sent = Json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "meeting_id", "file_name", "finished_at", "transcript_markdown",
                                            "summary_markdown"}));
  EXPECT_EQ(sent["transcript_markdown"], "# Дзвінок 🚀\nЯ: так\n\n## Summary (AI)\n Підсумок \n");
  EXPECT_EQ(sent["summary_markdown"], "Підсумок");
  EXPECT_EQ(seen.copy_lines(),
            (std::vector<std::string>{"AI|☁️ Зустріч синхронізована в кабінет."}));
}

TEST_F(CloudFixture, WhatCountsAsSuccess) {
  const struct {
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {200, "{}", true},
      {201, "null", true},
      {200, "false", true},
      {200, "0", true},
      {200, "\"\"", true},
      {200, "[]", true},
      {200, "[1]", false},
      {200, "true", false},
      {200, "<html>hi</html>", false},
      {200, "", false},
      // Redirects are not followed: the meeting did not reach the cabinet.
      {301, "{}", false},
      {302, "{}", false},
      {303, "{}", false},
      {304, "{}", false},
      {307, "{}", false},
      {308, "{}", false},
      {400, "{}", false},
      {500, "{\"id\": 1}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Seen local;
    cloud.reply("POST", "/api/meetings", c.status, c.body, "application/json");
    const auto before = cloud.received().size();
    Config cfg = config();
    sync(cfg, local);
    EXPECT_EQ(cloud.received().size() - before, c.ok ? 1u : 3u);
    const auto lines = local.copy_lines();
    ASSERT_EQ(lines.size(), 1u);
    if (c.ok) {
      EXPECT_EQ(lines[0], "AI|☁️ Зустріч синхронізована в кабінет.");
      EXPECT_TRUE(local.pauses.empty());
    } else {
      EXPECT_TRUE(lines[0].starts_with("AI|Хмара не відповіла: ")) << lines[0];
      EXPECT_EQ(local.pauses, (std::vector<double>{2, 4, 6}));
    }
  }
}

TEST_F(CloudFixture, SkipsQuietlyOrWithALine) {
  const struct {
    Json extra;
    std::vector<std::string> lines;
  } cases[] = {
      {{{"cloud_sync_enabled", false}}, {}},
      {{{"cloud_token", "   "}}, {}},
      {{{"cloud_url", "http://cloud.example.com"}}, {"AI|Синхронізацію пропущено: адреса має бути https://"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    Seen local;
    Config cfg = config(c.extra);
    sync(cfg, local);
    EXPECT_EQ(local.copy_lines(), c.lines);
  }
  EXPECT_TRUE(cloud.received().empty());

  // An unreadable transcript: nothing sent, nothing in the window.
  transcript = data / "missing.md";
  // This config is complete, so just the missing file can stop the sync.
  Config cfg = config();
  sync(cfg, seen);
  EXPECT_TRUE(cloud.received().empty());
  EXPECT_TRUE(seen.copy_lines().empty());
}

}  // namespace
}  // namespace dorlix
