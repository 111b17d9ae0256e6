/*
 * Exercises the HTTP client over real connections against a fake service that records what it
 * receives. Plain calls hand back an error status as a response, and raise_for_status turns it
 * into an exception; transport trouble throws NetworkError, whose timed_out flag separates a
 * time-out from the rest. Downloads differ from plain calls: they follow redirects unasked, write
 * to disk, and throw on an error status themselves.
 */
#include "speech/http_client.h"

#include "core/errors.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace dorlix {
namespace {

using test::FakeService;

TEST(HttpClient, PostsJsonAndReturnsTheAnswer) {
  FakeService svc;
  svc.reply("POST", "/echo", 201, R"({"ok": true})");
  // The Cyrillic key is put first because a sorting JSON object would move it behind "a".
  const HttpResponse r = http_post_json(svc.url() + "/echo", {{"X-Test", "a b"}}, Json{{"б", 1}, {"a", "x"}}, 5);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"ok": true})");
  EXPECT_EQ(r.header("content-type"), "application/json");

  const auto got = svc.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"б":1,"a":"x"})");  // key order and UTF-8 kept
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("X-Test"), "a b");
  // With Expect: 100-continue a client holds its body back until the server answers, which can add
  // a wait to the request.
  EXPECT_FALSE(got[0].has_header("Expect"));
}

TEST(HttpClient, AnswerNestedTooDeeplyIsNotJson) {
  // The brackets balance, so this is valid JSON by grammar; the nesting alone has to turn it into
  // the ordinary not-JSON error.
  HttpResponse deep{200, std::string(200000, '[') + std::string(200000, ']'), {}};
  try {
    parse_json_body(deep);
    ADD_FAILURE() << "no error";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "сервер повернув не JSON (HTTP 200)");
  }
  HttpResponse fine{200, R"({"a": [[{"b": 1}]]})", {}};
  EXPECT_EQ(parse_json_body(fine)["a"][0][0]["b"], 1);
}

TEST(HttpClient, SendsMultipartFieldsAndFiles) {
  FakeService svc;
  svc.reply("POST", "/up", 200, "{}");
  MultipartForm form;
  form.fields = {{"model", "m"}, {"temperature", "0"}};
  // The length is given because the fifth byte is a NUL, where a plain C string would end after
  // RIFF.
  form.files.push_back({"file", "audio.wav", "audio/wav", std::string("RIFF\0\1\2", 7)});
  // Borrowed bytes follow the part's own; a megabyte takes many reads.
  std::string samples(1 << 20, '\0');
  // Seven is odd, so the pattern runs through all 256 byte values before repeating, and a shift by
  // fewer than 256 bytes shows up.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<char>(i * 7);
  form.files.push_back({"both", "b.wav", "audio/wav", "HEAD", samples});
  // The form only points at samples, so that string must stay alive and unchanged until the post
  // returns.
  form.files.push_back({"borrowed", "c.wav", "audio/wav", "", samples});
  http_post_multipart(svc.url() + "/up", {}, form, 5);
  const auto got = svc.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fields.at("model"), "m");
  EXPECT_EQ(got[0].fields.at("temperature"), "0");
  const auto& file = got[0].files.at("file");
  EXPECT_EQ(file.filename, "audio.wav");
  EXPECT_EQ(file.content_type, "audio/wav");
  EXPECT_EQ(file.content, std::string("RIFF\0\1\2", 7));
  EXPECT_EQ(got[0].files.at("both").filename, "b.wav");
  EXPECT_TRUE(got[0].files.at("both").content == "HEAD" + samples);
  EXPECT_TRUE(got[0].files.at("borrowed").content == samples);
}

TEST(HttpClient, StatusErrorsCarryStatusAndBody) {
  FakeService svc;
  for (int status : {401, 429, 500}) {
    SCOPED_TRACE(status);
    svc.reply("GET", "/s", status, "body " + std::to_string(status));
    const HttpResponse r = http_get(svc.url() + "/s", {}, 5);
    EXPECT_EQ(r.status, status);
    try {
      raise_for_status(r);
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.body(), "body " + std::to_string(status));
    }
  }
}

TEST(HttpClient, TimeOutAndRefusalAreNetworkErrors) {
  FakeService svc;
  svc.hang("GET", "/slow");
  const auto t0 = std::chrono::steady_clock::now();
  try {
    http_get(svc.url() + "/slow", {}, 0.3);
    ADD_FAILURE() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.timed_out());
  }
  // Well above the 0.3 s asked for, yet small enough to show that the time-out ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  int closed_port;
  {
    // The service is destroyed at the end of this block, leaving a port nobody listens on, so the
    // connection is refused at once instead of hanging.
    FakeService gone;
    closed_port = gone.port();
  }
  try {
    http_get("http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, 2);
    ADD_FAILURE() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_FALSE(e.timed_out());
  }
}

TEST(HttpClient, AnswersOver16MiBAreCutOff) {
  FakeService svc;
  const std::size_t limit = 16u << 20;
  svc.reply("GET", "/at-limit", 200, std::string(limit, 'a'), "text/plain");
  svc.reply("GET", "/over-limit", 200, std::string(limit + 1, 'a'), "text/plain");
  // No length announced, and no end: only the limit stops it before the time-out.
  svc.on("GET", "/endless", [](const test::Received&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      // Chunks of 64 KiB: 256 of them make exactly 16 MiB, and the next one crosses the limit.
      static const std::string chunk(1 << 16, 'z');
      return sink.write(chunk.data(), chunk.size());
    });
  });

  EXPECT_EQ(http_get(svc.url() + "/at-limit", {}, 30).body.size(), limit);
  for (const char* path : {"/over-limit", "/endless"}) {
    SCOPED_TRACE(path);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      http_get(svc.url() + path, {}, 30);
      ADD_FAILURE() << "no error";
    } catch (const NetworkError& e) {
      EXPECT_STREQ(e.what(), "сервер надіслав завелику відповідь (понад 16 МБ)");
      EXPECT_FALSE(e.timed_out());
    }
    // Half the 30 s time-out, so only the size limit can have ended the call this early.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  }

  // A download goes to its file, not to memory, and may be larger.
  test::TempDir dir;
  http_download(svc.url() + "/over-limit", {}, dir / "big.bin", 30);
  EXPECT_EQ(std::filesystem::file_size(dir / "big.bin"), limit + 1);
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  FakeService svc;
  svc.on("GET", "/old", [&](const test::Received&, httplib::Response& res) { res.set_redirect(svc.url() + "/new"); });
  svc.reply("GET", "/new", 200, "moved here", "text/plain");
  // 302 is what set_redirect sends by default; unfollowed, it is returned like any other status.
  EXPECT_EQ(http_get(svc.url() + "/old", {}, 5).status, 302);
  const HttpResponse r = http_get(svc.url() + "/old", {}, 5, true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "moved here");
}

TEST(HttpClient, FollowedPostKeepsItsMethodBodyAndHeaders) {
  FakeService svc;
  // Only POST is registered here, so a client that switched to GET, as many do after 301, 302 or
  // 303, would not get its body echoed.
  svc.on("POST", "/new",
         [](const test::Received& req, httplib::Response& res) { res.set_content(req.body, "application/json"); });
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    svc.on("POST", "/old", [&svc, status](const test::Received&, httplib::Response& res) {
      res.set_redirect(svc.url() + "/new", status);
    });
    const auto before = svc.received().size();
    HttpRequest request;
    request.method = "POST";
    request.url = svc.url() + "/old";
    request.headers = {{"X-Signature", "sha256=ab"}, {"Content-Type", "application/json"}};
    request.body = R"({"id": 7})";
    request.timeout_s = 5;
    request.follow_redirects = true;
    const HttpResponse r = http_send(request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, request.body);
    const auto got = svc.received();
    // The service keeps counting across the loop, so the difference is this pass alone: one
    // request to /old and one to /new.
    ASSERT_EQ(got.size() - before, 2u);
    EXPECT_EQ(got.back().method, "POST");
    EXPECT_EQ(got.back().path, "/new");
    EXPECT_EQ(got.back().body, request.body);
    EXPECT_EQ(got.back().header("X-Signature"), "sha256=ab");
  }
}

TEST(HttpClient, ManyThreadsAtOnce) {
  FakeService svc;
  svc.on("POST", "/n",
         [](const test::Received& req, httplib::Response& res) { res.set_content(req.body, "application/json"); });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const Json body{{"t", t}, {"i", i}};
        // The body names its thread and turn, so an answer delivered to the wrong caller does not
        // match. 8 threads times 5 turns gives the 40 expected below.
        if (http_post_json(svc.url() + "/n", {}, body, 5).body == dump_json(body)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 40);
}

TEST(HttpDownload, StreamsToTheFileWithProgress) {
  FakeService svc;
  const std::string payload(300000, 'z');
  svc.on("GET", "/file", [&](const test::Received&, httplib::Response& res) { res.set_redirect(svc.url() + "/real"); });
  svc.reply("GET", "/real", 200, payload, "application/octet-stream");
  svc.reply("GET", "/missing", 404, R"({"detail": "gone"})");
  test::TempDir dir;

  std::uint64_t last = 0;
  int calls = 0;
  // The callback gets the bytes so far and returns true to go on; returning false, as further
  // down, cancels with a UserError.
  http_download(svc.url() + "/file", {{"User-Agent", "t"}}, dir / "f.bin", 5, [&](std::uint64_t got, std::uint64_t) {
    EXPECT_GE(got, last);
    last = got;
    ++calls;
    return true;
  });
  EXPECT_EQ(test::read_file(dir / "f.bin"), payload);
  EXPECT_EQ(last, payload.size());
  EXPECT_GT(calls, 0);

  try {
    http_download(svc.url() + "/missing", {}, dir / "m.bin", 5);
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.body(), R"({"detail": "gone"})");
  }
  EXPECT_THROW(http_download(svc.url() + "/real", {}, dir / "c.bin", 5, [](auto, auto) { return false; }), UserError);
  // Neither a 404 nor a cancelled transfer may leave the target or its .part file behind.
  for (const char* name : {"m.bin", "m.bin.part", "c.bin", "c.bin.part"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }
}

}  // namespace
}  // namespace dorlix
