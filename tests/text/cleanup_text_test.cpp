/*
 * Checks cleanup_text end to end against a chat service that runs inside the test process. The
 * fixture points groq_base_url at that service, so the request travels over real HTTP on loopback.
 * A test first sets the answer, then calls cleanup_text, and then looks at the returned text and
 * at the recorded request bodies and Authorization header.
 */
#include "text/cleanup.h"
#include "text/cleanup_prompts.h"

#include "core/config.h"
#include "core/errors.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace dorlix {
namespace {

// A chat service on loopback that records each request and answers what the test sets.
class FakeChatService {
 public:
  FakeChatService() {
    server_.Post("/openai/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on a server thread while the test reads from its own, so the records
        // are shared under the mutex.
        std::lock_guard lock(mutex_);
        bodies_.push_back(req.body);
        authorization_ = req.get_header_value("Authorization");
      }
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The port is bound before this thread starts, so base_url already has its final value. The
    // loop after it holds the constructor until the server runs, so that no test sends a request
    // too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeChatService() {
    server_.stop();
    // stop() makes listen_after_bind return and the join then ends. Destroying a thread that is
    // still joinable would terminate the test program.
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body) {
    status_ = status;
    answer_ = std::move(body);
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::string authorization() {
    std::lock_guard lock(mutex_);
    return authorization_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> status_{200};
  std::string answer_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::string authorization_;
};

Json chat_answer(const std::string& content) {
  return Json{{"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
}

class CleanupTextTest : public ::testing::Test {
 protected:
  CleanupTextTest() { cfg.set("groq_base_url", service.base_url()); }
  FakeChatService service;
  Config cfg;
};

TEST_F(CleanupTextTest, SendsTheStyleAndWrappedTranscript) {
  // The answer carries a reasoning block, so the expected text also shows that artifacts are
  // stripped from the reply.
  service.answer(200, chat_answer("<think>міркую</think>\n\nПривіт, світе.").dump());
  EXPECT_EQ(cleanup_text("привіт світе", cfg, "gsk_test"), "Привіт, світе.");

  const auto bodies = service.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json expected = {
      {"model", "llama-3.3-70b-versatile"},
      {"temperature", 0.2},
      {"messages", Json::array({Json{{"role", "system"}, {"content", CLEANUP_PROMPTS[0].prompt}},
                                Json{{"role", "user"}, {"content", "<transcript>\nпривіт світе\n</transcript>"}}})}};
  EXPECT_EQ(Json::parse(bodies[0]), expected);  // ordered: key order counts, no max_tokens
  EXPECT_EQ(service.authorization(), "Bearer gsk_test");
}

TEST_F(CleanupTextTest, UsesTheChosenModelAndStyle) {
  cfg.set("cleanup_model", "other-model");
  cfg.set("cleanup_prompt_id", "email");
  cfg.set("cleanup_prompts", Json{{"email", {{"name", "Мій лист"}, {"prompt", "Мої правила"}}}});
  service.answer(200, chat_answer("<transcript>\nЛист\n</transcript>").dump());
  EXPECT_EQ(cleanup_text("лист", cfg, "gsk_test"), "Лист");
  const Json body = Json::parse(service.bodies().at(0));
  EXPECT_EQ(body["model"], "other-model");
  EXPECT_EQ(body["messages"][0]["content"], "Мої правила");
}

TEST_F(CleanupTextTest, FailuresReachTheCaller) {
  // Three kinds of failure: an error status, a valid reply without choices, and a reply whose
  // content is not valid UTF-8. None may come back as text, since the caller has to learn that
  // cleanup did not happen.
  service.answer(500, R"({"error":"boom"})");
  try {
    cleanup_text("текст", cfg, "gsk_test");
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  service.answer(200, R"({"choices":[]})");
  EXPECT_THROW(cleanup_text("текст", cfg, "gsk_test"), std::exception);
  service.answer(200, "{\"choices\":[{\"message\":{\"content\":\"\xff\xfe\"}}]}");
  EXPECT_THROW(cleanup_text("текст", cfg, "gsk_test"), std::exception);
}

TEST_F(CleanupTextTest, AHostedTokenIsNeverSent) {
  service.answer(200, chat_answer("x").dump());
  EXPECT_THROW(cleanup_text("текст", cfg, "dlx_token"), HttpStatusError);
  // The service would have answered 200, so the empty list shows that the error was raised before
  // a request went out.
  EXPECT_TRUE(service.bodies().empty());
}

TEST_F(CleanupTextTest, InvalidUtf8InTheTranscriptStillGoesOut) {
  service.answer(200, chat_answer("Текст").dump());
  EXPECT_EQ(cleanup_text("текст \xff", cfg, "gsk_test"), "Текст");
  const Json body = Json::parse(service.bodies().at(0));
  // The stray byte arrives as U+FFFD, the three bytes EF BF BD, because JSON text must be valid
  // UTF-8.
  EXPECT_EQ(body["messages"][1]["content"], "<transcript>\nтекст \xEF\xBF\xBD\n</transcript>");
}

}  // namespace
}  // namespace dorlix
