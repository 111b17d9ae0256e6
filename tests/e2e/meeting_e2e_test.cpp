#include "core/config.h"
#include "core/json.h"
#include "e2e_fixture.h"
#include "platform/secret_store.h"
#include "support/fake_service.h"
#include "support/fake_xdg_open.h"
#include "support/temp_dir.h"
#include "support/tls_receiver.h"
#include "support/webhook_checks.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cstdlib>

using namespace dorlix;
using namespace dorlix::test;

namespace {

// Blanks around both, as a pasted value often has; the secret also leaves ASCII.
const std::string HOOK_SECRET = " \t секрет-Ωмега 7f3a  ";
const std::string HOOK_SECRET_TRIMMED = "секрет-Ωмега 7f3a";
const std::string CLOUD_TOKEN = "  dlx_e2e-token-5c1d\t";
const std::string CLOUD_TOKEN_TRIMMED = "dlx_e2e-token-5c1d";

// Where `secret` shows in `text`, raw or as a JSON string escapes it; empty when nowhere.
std::string leak_in(const std::string& text, const std::string& secret) {
  const std::string escaped = Json(secret).dump(-1, ' ', true);
  for (const std::string& form : {secret, escaped.substr(1, escaped.size() - 2)}) {
    if (text.find(form) != std::string::npos) return form;
  }
  return {};
}

// A whole meeting through the real program: the meeting key, both captures on the rig's sound
// server, pieces and the full pass against a loopback Groq, the summary, the files on disk, and
// the delivery of the finished meeting to a TLS webhook and to the cloud cabinet.
class MeetingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the rig (scripts/rig-up): display, sound and keyring";
    FakeXdgOpen::instance().clear();
    cloud.on("POST", "/api/meetings", [](const Received&, httplib::Response& res) {
      res.set_content(R"({"id": "srv-e2e"})", "application/json");
    });
    groq.on("POST", "/openai/v1/audio/transcriptions", [this](const Received& got, httplib::Response& res) {
      if (got.fields.count("response_format") == 0) {
        ++pieces;
        res.set_content(R"({"text": "Добрий день, почнімо зустріч."})", "application/json");
        return;
      }
      ++full_passes;
      res.set_content(R"({"segments": [{"start": 0.5, "end": 2.0, "text": "Добрий день, почнімо зустріч."}]})",
                      "application/json");
    });
    groq.on("POST", "/openai/v1/chat/completions", [this](const Received&, httplib::Response& res) {
      ++chats;
      res.set_content(
          dump_json(Json{{"choices", Json::array({Json{{"message", Json{{"content", "Домовились про ціну."}}}}})}}),
          "application/json");
    });
    for (const char* voice : {"mic", "spk"}) {
      const auto wav = media / (std::string(voice) + ".wav");
      output_of("espeak-ng",
                {"-v", "uk", "-s", "130", "Добрий день, почнімо зустріч", "-w", QString::fromStdString(wav)});
    }
    output_of("sox", {QString::fromStdString((media / "mic.wav").string()), "-r", "16000", "-c", "1", "-b", "16", "-e",
                      "signed-integer", "-t", "raw", QString::fromStdString((media / "mic.raw").string())});
  }

  void TearDown() override {
    app.reset();
    if (!secrets_saved) return;
    // The program's own keyring entries: nothing of this test may stay for the next program.
    auto cfg = load_config(storage());
    cfg->set("webhook_secret", "");
    cfg->set("cloud_token", "");
    cfg->save();
  }

  std::shared_ptr<ConfigStorage> storage() {
    auto st = std::make_shared<ConfigStorage>();
    st->config_path = data / "config.json";
    st->data_dir = data.path();
    st->secrets = make_system_secret_store();
    return st;
  }

  // The secrets go to the keyring the way the settings window saves them; the Groq key comes from
  // the environment, so no other program on the rig finds it there.
  void start() {
    auto cfg = load_config(storage());
    const Json settings = {{"startup_notice", false},
                           {"auto_update_check", false},
                           {"call_detect_enabled", false},
                           {"groq_base_url", groq.url()},
                           {"hotkey", "f8"},
                           {"meeting_hotkey", "f9"},
                           {"meeting", Json{{"auto_summary", true}, {"silence_seconds", 0.6}}},
                           {"webhook_url", receiver.url()},
                           {"webhook_secret", HOOK_SECRET},
                           {"cloud_sync_enabled", true},
                           {"cloud_url", cloud.url()},
                           {"cloud_token", CLOUD_TOKEN}};
    for (const auto& [k, v] : settings.items()) cfg->set(k, v);
    secrets_saved = true;
    cfg->save();
    const Json file = Json::parse(read_file(data / "config.json"));
    ASSERT_EQ(file["webhook_secret"], "") << "the keyring did not take the secret";
    ASSERT_EQ(file["cloud_token"], "");

    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("GROQ_API_KEY", "gsk_e2e");
    env.insert("DORLIX_CA_FILE", QString::fromLocal8Bit(std::getenv("DORLIX_CA_FILE")));
    app = std::make_unique<RunningDorlix>(data.path(), env);
    ASSERT_TRUE(app->ready()) << app->log();
  }

  void play(bool microphone) {
    QProcess p;
    if (microphone) {
      p.start("pacat", {"-d", "micfeed", "--rate=16000", "--channels=1", "--format=s16le",
                        QString::fromStdString((media / "mic.raw").string())});
    } else {
      p.start("paplay", {"-d", "spk", QString::fromStdString((media / "spk.wav").string())});
    }
    p.waitForFinished(20000);
  }

  TempDir data;
  TempDir media;
  FakeService groq;
  FakeService cloud;
  TlsReceiver receiver;  // trusted by the program through DORLIX_CA_FILE
  bool secrets_saved = false;
  std::atomic<int> pieces{0};
  std::atomic<int> full_passes{0};
  std::atomic<int> chats{0};
  std::unique_ptr<RunningDorlix> app;
};

}  // namespace

TEST_F(MeetingEndToEnd, MeetingKeyRecordsStopsAndFinishes) {
  start();
  key("F9");
  ASSERT_TRUE(app->console_has("[REC] Зустріч пишеться -> ", 15000)) << app->console();
  const QRegularExpression rec("\\[REC\\] Зустріч пишеться -> (\\S+meeting_[^\\s]+\\.md)");
  const auto match = rec.match(QString::fromStdString(app->console()));
  ASSERT_TRUE(match.hasMatch()) << app->console();
  const std::filesystem::path transcript = match.captured(1).toStdString();

  // The window stands at the top centre of the screen.
  const QString id = output_of("xdotool", {"search", "--name", "Dorlix · Запис зустрічі"}).split('\n').first();
  ASSERT_FALSE(id.isEmpty());
  const QString geometry = output_of("xdotool", {"getwindowgeometry", id});
  EXPECT_TRUE(geometry.contains("Position: 560,24")) << geometry.toStdString();

  pump_for(1500);
  // The microphone first: the same words from the speakers later must not make its line an echo.
  play(true);
  ASSERT_TRUE(wait_for([&] { return read_file(transcript).find("**Я**") != std::string::npos; }, 30000))
      << read_file(transcript);
  play(false);
  ASSERT_TRUE(wait_for([&] { return read_file(transcript).find("**Зустріч**") != std::string::npos; }, 30000))
      << read_file(transcript);

  // The dictation key is refused while the meeting records.
  key("F8");
  EXPECT_TRUE(wait_for([&] { return app->log().find("hotkey тимчасово вимкнено") != std::string::npos; }, 5000));
  output_of("import",
            {"-window", "root",
             QString::fromStdString((std::filesystem::path(SHOTS_DIR) / "e2e-meeting-recording.png").string())});

  key("F9");
  ASSERT_TRUE(app->console_has("[OK] Чорновий транскрипт збережено: " + transcript.string(), 30000)) << app->console();
  auto draft = transcript;
  draft.replace_filename(transcript.stem().string() + ".draft.md");
  const std::string draft_text = read_file(draft);
  EXPECT_NE(draft_text.find("**Я**"), std::string::npos) << draft_text;
  ASSERT_TRUE(wait_for([&] { return read_file(transcript).find("## Summary (AI)") != std::string::npos; }, 60000))
      << read_file(transcript);
  EXPECT_NE(read_file(transcript).find("Домовились про ціну."), std::string::npos);
  EXPECT_GE(full_passes.load(), 1);
  EXPECT_GE(chats.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(data / "dictations" / "index.jsonl"));

  // Both deliveries run before the window finishes, and only then does it offer the cabinet.
  const std::string cabinet = cloud.url() + "/app";
  ASSERT_TRUE(app->log_has("кнопка «Кабінет» веде на " + cabinet, 60000)) << app->log();
  for (const char* line :
       {"вікно зустрічі, AI: 📤 Транскрипт передано у вебхук.",
        "вікно зустрічі, AI: ☁️ Зустріч синхронізована в кабінет."}) {
    EXPECT_NE(app->log().find(line), std::string::npos) << line << "\n" << app->log();
  }
  pump_for(1000);
  output_of("import",
            {"-window", "root",
             QString::fromStdString((std::filesystem::path(SHOTS_DIR) / "e2e-meeting-finished.png").string())});
  // The button left of "× Закрити" at the bar's right end.
  output_of("xdotool", {"mousemove", "--window", id, "644", "34", "click", "1"});
  EXPECT_TRUE(FakeXdgOpen::instance().wait_for_calls(1)) << "the cabinet button opened nothing";
  EXPECT_EQ(FakeXdgOpen::instance().calls(), std::vector<std::string>{cabinet});

  const std::string final_text = read_file(transcript);
  const auto hooks = receiver.received();
  ASSERT_EQ(hooks.size(), 1u);
  const std::string signature = hooks[0].header("X-Dorlix-Signature");
  EXPECT_TRUE(python_verifies(hooks[0].body, signature, HOOK_SECRET_TRIMMED)) << signature;
  EXPECT_FALSE(python_verifies(hooks[0].body, signature, HOOK_SECRET)) << "signed with the blanks kept";
  EXPECT_TRUE(python_hash_matches(hooks[0].body));
  EXPECT_EQ(Json::parse(hooks[0].body)["transcript_markdown"], final_text);

  std::vector<Received> uploads = cloud.received();
  std::erase_if(uploads, [](const Received& r) { return r.path != "/api/meetings"; });
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer " + CLOUD_TOKEN_TRIMMED);
  EXPECT_TRUE(std::all_of(uploads[0].body.begin(), uploads[0].body.end(), [](char c) { return (c & 0x80) == 0; }))
      << uploads[0].body;
  EXPECT_EQ(Json::parse(uploads[0].body)["transcript_markdown"], final_text);

  // Neither secret anywhere the program writes; the blank-padded forms hold the trimmed ones.
  const auto queue = data / "webhook-queue";
  std::vector<std::pair<std::string, std::string>> places = {
      {"console", app->console()}, {"dorlix.log", app->log()}, {"config.json", read_file(data / "config.json")}};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(queue, ec)) {
    places.emplace_back(entry.path().string(), read_file(entry.path()));
  }
  EXPECT_EQ(places.size(), 3u) << "the queue keeps a delivered meeting";
  for (const auto& [place, text] : places) {
    for (const std::string& secret : {HOOK_SECRET_TRIMMED, CLOUD_TOKEN_TRIMMED}) {
      EXPECT_EQ(leak_in(text, secret), "") << place;
    }
  }
}
