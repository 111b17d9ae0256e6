/*
 * Exercises the email and key rules, the error texts of cloud registration, and the start-up flow
 * that obtains an API key. Registration runs against a local fake service and is judged by the
 * text of the UserError it throws. The start-up tests write a config.json into a temporary folder,
 * load it, and pass ensure_api_key() scripted prompts in place of a window, a console and the
 * environment. They then compare the returned key with what reached the file, the in-memory secret
 * store and the recorded output.
 */
#include "cloud/account.h"

#include "core/config.h"
#include "core/errors.h"
#include "support/fake_secret_store.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>

namespace dorlix {
namespace {

using test::FakeService;
using test::TempDir;

TEST(AccountRules, EmailAndKey) {
  // Surrounding spaces and a second @ are accepted, and "@." passes with nothing around its signs.
  // "a.b@host" is refused although it has a dot, so a dot before the @ does not count.
  const struct {
    const char* email;
    bool ok;
  } emails[] = {
      {"a@b.c", true},   {"  user@mail.ua  ", true}, {"x@y@host.org", true},
      {"a@host", false}, {"a.b@host", false},        {"", false},
      {"@.", true},      {"no-at.example", false},
  };
  for (const auto& c : emails) EXPECT_EQ(is_valid_email(c.email), c.ok) << c.email;
  EXPECT_TRUE(is_groq_key(" gsk_abc "));
  EXPECT_FALSE(is_groq_key("sk_abc"));
  EXPECT_FALSE(is_groq_key("GSK_abc"));
}

TEST(RegisterCloudAccount, FailuresReadAsTheUserSeesThem) {
  FakeService svc;
  // Statuses 409 and 429 have fixed texts, so the detail "taken" is not shown. A 400 shows its
  // detail when that is a string; the number 17 falls back to the status text. A 200 still fails
  // when the token is blank, not a string, or the body is an array.
  const struct {
    int status;
    const char* body;
    std::string message;
  } cases[] = {
      {409, R"({"detail": "taken"})", "Ця пошта вже зареєстрована. Якщо загубив токен — напиши support@dorlix.app"},
      {429, "{}", "Забагато реєстрацій з цієї мережі. Спробуй завтра або напиши нам."},
      {400, R"({"detail": "погана пошта"})", "погана пошта"},
      {400, R"({"detail": 17})", "сервер відповів 400"},
      {502, "<html>Bad gateway</html>", "сервер відповів 502"},
      {200, R"({"token": "  "})", "сервер не повернув токен"},
      {200, R"({"token": 5})", "сервер не повернув токен"},
      {200, R"(["dlx_x"])", "сервер не повернув токен"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    svc.reply("POST", "/api/register", c.status, c.body);
    try {
      register_cloud_account("a@b.c", "", svc.url());
      // The text is checked only in the catch block, so a call that returned normally would pass
      // unnoticed without this line.
      ADD_FAILURE() << "no error";
    } catch (const UserError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(RegisterCloudAccount, NoAnswerAndUnsafeBase) {
  int port = 0;
  {
    // Started just to obtain a port; it is destroyed at the end of the block, before the request
    // is made to that port.
    FakeService gone;
    port = gone.port();
  }
  try {
    register_cloud_account("a@b.c", "", "http://127.0.0.1:" + std::to_string(port));
    ADD_FAILURE() << "no error";
  } catch (const UserError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("немає зв'язку з сервером: ", 0), 0u) << e.what();
  }
  try {
    register_cloud_account("a@b.c", "", "http://cloud.example");
    ADD_FAILURE() << "no error";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "адреса сервера має починатись з https://");
  }
}

class EnsureKey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = std::make_shared<ConfigStorage>();
    st->config_path = dir / "config.json";
    st->data_dir = dir.path();
    st->secrets = secrets;
    storage = st;
  }
  // Replaces the file but leaves the secret store alone, so secrets saved through an earlier
  // Config are still there for the next one.
  std::unique_ptr<Config> load(const std::string& file) {
    test::write_file(dir / "config.json", file);
    return load_config(storage);
  }
  Json file_json() { return Json::parse(test::read_file(dir / "config.json")); }

  // The lambdas capture this, so the result must not outlive the fixture. Prompts and printed
  // lines go into one list, which keeps their order. Each read_line call gives the same typed
  // answer, with nullopt meaning no input, and env is looked up at call time.
  KeyPrompts prompts(OnboardingResult result, std::optional<std::string> typed = std::nullopt) {
    KeyPrompts p;
    p.onboarding = [this, result] {
      ++dialogs;
      return result;
    };
    p.read_line = [this, typed](const std::string& prompt) {
      lines.push_back(prompt);
      return typed;
    };
    p.print = [this](const std::string& line) { lines.push_back(line); };
    p.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return p;
  }

  TempDir dir;
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<ConfigStorage> storage;
  std::map<std::string, std::string> env;
  std::vector<std::string> lines;
  int dialogs = 0;
};

TEST_F(EnsureKey, StoredKeyNeedsNoDialog) {
  auto cfg = load(R"({"engine": "groq", "groq_api_key": " gsk_1 "})");
  EXPECT_EQ(ensure_api_key(*cfg, prompts({})), "gsk_1");
  EXPECT_EQ(dialogs, 0);
}

TEST_F(EnsureKey, HostedEngineWithoutTokenRunsOnGroqForThisRunOnly) {
  auto cfg = load(R"({"engine": "dorlix", "cloud_token": ""})");
  env["GROQ_API_KEY"] = " gsk_env ";
  // With cloud_token empty, the key comes from the scripted environment, trimmed from " gsk_env "
  // to "gsk_env", and the engine reads as groq without a dialog.
  EXPECT_EQ(ensure_api_key(*cfg, prompts({})), "gsk_env");
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(cfg->get_string("engine"), "groq");
  EXPECT_EQ(lines.back(), "    Тимчасово перемикаюсь на Groq.");
  EXPECT_EQ(lines.front(),
            "[!] Для рушія «Dorlix Cloud (без свого ключа)» не вказано ключ (cloud_token у config.json).");
  // A later save (say, "Більше не показувати" on the start-up toast) keeps the stored engine.
  cfg->set_and_save("startup_notice", false);
  EXPECT_EQ(file_json()["engine"], "dorlix");
}

TEST_F(EnsureKey, CloudAccountIsSavedWithSyncOff) {
  auto cfg = load(R"({"engine": "groq", "cloud_sync_enabled": true})");
  // The fields are positional: choice, key, account token, address. For "cloud" the second one
  // carries the account token itself.
  EXPECT_EQ(ensure_api_key(*cfg, prompts({"cloud", "dlx_tok", "", ""})), "dlx_tok");
  EXPECT_EQ(file_json()["engine"], "dorlix");
  EXPECT_EQ(file_json()["cloud_sync_enabled"], false);
  EXPECT_EQ(file_json()["cloud_token"], "") << "the token lives in the credential store";
  EXPECT_EQ(secrets->entries["cloud_token"], "dlx_tok");
  EXPECT_EQ(lines.back(), "[+] Акаунт створено, працюємо через Dorlix Cloud (" + (dir / "config.json").string() + ")");
}

TEST_F(EnsureKey, OwnKeyWithAndWithoutAccount) {
  for (const std::string token : {"dlx_t", ""}) {
    SCOPED_TRACE(token);
    // The second pass expects no token; "dlx_t" left over from the first would be loaded again and
    // break it.
    secrets->entries.clear();
    auto cfg = load(R"({"engine": "groq"})");
    EXPECT_EQ(ensure_api_key(*cfg, prompts({"groq", "gsk_k", token, "a@b.c"})), "gsk_k");
    EXPECT_EQ(secrets->entries["groq_api_key"], "gsk_k");
    EXPECT_EQ(secrets->entries.count("cloud_token") ? secrets->entries["cloud_token"] : "", token);
    EXPECT_EQ(file_json().dump().find("a@b.c"), std::string::npos) << "the address is not stored";
  }
}

TEST_F(EnsureKey, ClosedWindowFallsBackToTheConsole) {
  auto cfg = load(R"({"engine": "groq"})");
  EXPECT_EQ(ensure_api_key(*cfg, prompts({}, " gsk_typed ")), "gsk_typed");
  EXPECT_EQ(secrets->entries["groq_api_key"], "gsk_typed");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Groq API key: "), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  3. Встав його сюди."), lines.end());

  // An empty line and no input at all must both end in exit code 1.
  for (std::optional<std::string> answer : {std::optional<std::string>(""), std::optional<std::string>()}) {
    // The key typed above was stored; unless it is removed, the next load finds it and no prompt
    // appears.
    secrets->entries.clear();
    auto empty = load(R"({"engine": "groq"})");
    lines.clear();
    try {
      ensure_api_key(*empty, prompts({}, answer));
      ADD_FAILURE() << "no exit";
    } catch (const StartupExit& e) {
      EXPECT_EQ(e.code(), 1);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[!] Без ключа працювати не можу. Вихід.");
  }
}

}  // namespace
}  // namespace dorlix
