#include "delivery/meeting_record.h"
#include "delivery/webhook.h"
#include "delivery_fixture.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace dorlix {
namespace {

using namespace std::chrono;
using test::TempDir;

std::string sha(const std::string& s) {
  return QCryptographicHash::hash(QByteArray::fromStdString(s), QCryptographicHash::Sha256).toHex().toStdString();
}

// Runs with a fixed zone, so offsets are known.
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~FixedZone() {
    if (old_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(WebhookPayload, MembersInOrderWithTitleSummaryAndHash) {
  TempDir dir;
  const auto path = dir / "meeting_2025-01-31_09-05.md";
  test::write_file(path, "## # Планування  \r\nЯ: привіт\r\n\n## Summary (AI)\r\n  Домовились.  \r\n");
  const auto text = read_transcript_text(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "## # Планування  \nЯ: привіт\n\n## Summary (AI)\n  Домовились.  \n");

  FixedZone zone("EET-2");
  const auto at = sys_days{2025y / 1 / 31} + 7h + 5min + 12s + 345678us;
  const Json payload = build_webhook_payload(*text, path, "id-1", at);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "app", "app_version", "meeting_id", "title", "finished_at",
                                            "file_name", "transcript_markdown", "summary_markdown", "content_sha256"}));
  EXPECT_EQ(payload["event"], "meeting.completed");
  EXPECT_EQ(payload["app"], "dorlix");
  EXPECT_EQ(payload["app_version"], "1.6.1");
  EXPECT_EQ(payload["title"], "Планування");
  EXPECT_EQ(payload["finished_at"], "2025-01-31T09:05:12.345678+02:00");
  EXPECT_EQ(payload["file_name"], "meeting_2025-01-31_09-05.md");
  EXPECT_EQ(payload["summary_markdown"], "Домовились.");
  EXPECT_EQ(payload["content_sha256"], sha(*text));
}

TEST(WebhookPayload, TitleAndTimeRules) {
  const struct {
    const char* text;
    const char* title;
  } titles[] = {
      {"# Зустріч\nтекст", "Зустріч"}, {"### ", ""},       {"Зустріч\n# пізніше", "m.md"}, {"", "m.md"},
      {" # не заголовок", "m.md"},     {"#\t Tab", "Tab"},
  };
  for (const auto& c : titles) EXPECT_EQ(meeting_title(c.text, "/x/m.md"), c.title) << c.text;

  EXPECT_EQ(meeting_summary("немає"), "");
  EXPECT_EQ(meeting_summary("## Summary (AI) на початку"), "");  // only after a line break

  FixedZone west("XST+03:30");
  EXPECT_EQ(iso_local_time(sys_days{2025y / 6 / 1} + 12h), "2025-06-01T08:30:00-03:30");
}

TEST(WebhookPayload, InvalidUtf8BecomesValidAndHashMatchesSentText) {
  TempDir dir;
  const auto path = dir / "m.md";
  // \xff and \xfe never occur in UTF-8, and \xd0 opens a two-byte character that the end of the
  // text cuts off. Each becomes U+FFFD, the bytes EF BF BD.
  test::write_file(path, std::string("ok \xff\xfe end \xd0"));
  const auto text = read_transcript_text(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD");
  const SignedBody body = _sign_body(build_webhook_payload(*text, path, "", system_clock::now()), "");
  EXPECT_TRUE(test::python_hash_matches(body.body));
  EXPECT_FALSE(read_transcript_text(dir / "missing.md"));
}

TEST(WebhookStub, CutsAtCharactersAndKeepsTheFullHash) {
  // A two-byte character sits at the 4000th place: the head keeps it whole.
  const std::string full = std::string(3999, 'a') + "ї" + std::string(100, 'b');
  const Json payload = build_webhook_payload(full, "/t/m.md", "id", system_clock::now());
  const Json stub = _webhook_stub(payload);
  const std::string head = std::string(3999, 'a') + "ї";
  const std::string expected = head + "\n\n---\n**Транскрипт обрізано:** повний текст (4101 байт) перевищив ліміт тіла "
                                      "вебхука. Повну версію візьми pull-звіркою за meeting_id.\n";
  EXPECT_EQ(stub["transcript_markdown"], expected);
  EXPECT_EQ(stub["content_sha256"], sha(expected));
  EXPECT_EQ(stub["full_content_sha256"], payload["content_sha256"]);
  EXPECT_EQ(stub["transcript_bytes"], 4101);
  EXPECT_EQ(stub["transcript_truncated"], true);
  EXPECT_EQ(stub["summary_markdown"], payload["summary_markdown"]);
  std::vector<std::string> tail;
  for (const auto& [key, value] : stub.items()) tail.push_back(key);
  EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
            (std::vector<std::string>{"transcript_truncated", "transcript_bytes", "full_content_sha256"}));

  // A short transcript stays whole inside its stub.
  EXPECT_TRUE(_webhook_stub(build_webhook_payload("коротко", "/t/m.md", "", system_clock::now()))["transcript_markdown"]
                  .get<std::string>()
                  .starts_with("коротко\n\n---\n"));
}

TEST(WebhookBody, SerialisedOnceSpacedAndSignedWithTheTrimmedSecret) {
  const Json payload{{"title", "Зустріч 🙂"}, {"n", 1}};
  // A secret of blanks counts as none, so no signature header is added.
  const SignedBody unsigned_body = _sign_body(payload, "  \t ");
  EXPECT_EQ(unsigned_body.body, "{\"title\": \"Зустріч 🙂\", \"n\": 1}");
  for (const auto& [name, value] : unsigned_body.headers) EXPECT_NE(name, "X-Dorlix-Signature");

  const SignedBody body = _sign_body(payload, "  сек рет  ");
  std::string signature;
  for (const auto& [name, value] : body.headers) {
    if (name == "X-Dorlix-Signature") signature = value;
  }
  EXPECT_TRUE(signature.starts_with("sha256="));
  EXPECT_TRUE(test::python_verifies(body.body, signature, "сек рет"));
  EXPECT_FALSE(test::python_verifies(body.body, signature, "  сек рет  "));
  // One changed byte changes the signature.
  EXPECT_NE(webhook_signature(body.body + " ", "сек рет"), signature);
}

TEST(WebhookConfig, MaxBodyAndQueueNames) {
  const struct {
    Json value;
    std::size_t limit;
  } limits[] = {
      {"", 9500000},  {"abc", 9500000},   {0, 9500000},        {5000, 9500000},   {10000, 9500000},
      {10001, 10001}, {" 20000 ", 20000}, {"20000x", 9500000}, {Json(), 9500000}, {true, 9500000},
  };
  for (const auto& c : limits) {
    Config cfg(Json{{"webhook_max_body", c.value}});
    EXPECT_EQ(_webhook_max_body(cfg), c.limit) << c.value.dump();
  }

  EXPECT_EQ(webhook_queue_name(Json{{"meeting_id", "a/b c:d"}, {"file_name", "f.md"}}), "a_b_c_d.json");
  EXPECT_EQ(webhook_queue_name(Json{{"meeting_id", ""}, {"file_name", "зуст-1.md"}}), "____-1.md.json");
  EXPECT_EQ(webhook_queue_name(Json{{"meeting_id", std::string(100, 'x')}}), std::string(80, 'x') + ".json");
  const std::string by_time = webhook_queue_name(Json::object());
  ASSERT_TRUE(by_time.ends_with(".json")) << by_time;
  EXPECT_EQ(by_time.substr(0, by_time.size() - 5).find_first_not_of("0123456789."), std::string::npos) << by_time;
}

}  // namespace
}  // namespace dorlix
