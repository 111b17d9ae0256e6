#include "core/json.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <cstdlib>
#include <fstream>

using namespace dorlix;
using namespace dorlix::test;

namespace {

void pump_for(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

template <class Pred>
bool wait_for(Pred pred, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    if (pred()) return true;
    pump_for(50);
  }
  return pred();
}

QString output_of(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(60000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// A whole meeting through the real program: the meeting key, both captures on the rig's sound
// server, pieces and the full pass against a loopback Groq, the summary, the files on disk.
class MeetingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "needs the rig (scripts/rig-up): display and sound";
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
      res.set_content(dump_json(Json{{"choices", Json::array({Json{{"message", Json{{"content", "Домовились про ціну."}}}}})}}),
                      "application/json");
    });
    for (const char* voice : {"mic", "spk"}) {
      const auto wav = media / (std::string(voice) + ".wav");
      output_of("espeak-ng", {"-v", "uk", "-s", "130", "Добрий день, почнімо зустріч", "-w", QString::fromStdString(wav)});
    }
    output_of("sox", {QString::fromStdString((media / "mic.wav").string()), "-r", "16000", "-c", "1", "-b", "16", "-e",
                      "signed-integer", "-t", "raw", QString::fromStdString((media / "mic.raw").string())});
  }

  void TearDown() override {
    if (app && app->state() != QProcess::NotRunning) {
      app->kill();
      app->waitForFinished(5000);
    }
  }

  void start() {
    Json cfg = {{"groq_api_key", "gsk_e2e"}, {"groq_base_url", groq.url()}, {"startup_notice", false},
                {"auto_update_check", false}, {"call_detect_enabled", false}, {"hotkey", "f8"},
                {"meeting_hotkey", "f9"}, {"meeting", Json{{"auto_summary", true}, {"silence_seconds", 0.6}}}};
    write_file(data / "config.json", cfg.dump(2));
    app = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DORLIX_DATA_DIR", QString::fromStdString(data.path().string()));
    env.insert("DORLIX_SINGLETON_PORT", QString::number(40000 + ((::getpid() + 7) % 20000)));
    app->setProcessEnvironment(env);
    app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app->start(DORLIX_EXE, {});
    app->closeWriteChannel();
    ASSERT_TRUE(app->waitForStarted(5000));
    const std::string marker = "start-up complete (pid=" + std::to_string(app->processId()) + ")";
    ASSERT_TRUE(wait_for([&] { return read_file(data / "dorlix.log").find(marker) != std::string::npos; }, 30000));
  }

  // The console so far; the program prints its milestones there.
  std::string console() {
    console_ += app->readAllStandardOutput().toStdString();
    return console_;
  }
  bool console_has(const std::string& text, int timeout_ms) {
    return wait_for([&] { return console().find(text) != std::string::npos; }, timeout_ms);
  }

  void key(const char* name) {
    output_of("xdotool", {"keydown", name});
    pump_for(80);
    output_of("xdotool", {"keyup", name});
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
  std::atomic<int> pieces{0};
  std::atomic<int> full_passes{0};
  std::atomic<int> chats{0};
  std::unique_ptr<QProcess> app;
  std::string console_;
};

}  // namespace

TEST_F(MeetingEndToEnd, MeetingKeyRecordsStopsAndFinishes) {
  start();
  key("F9");
  ASSERT_TRUE(console_has("[REC] Зустріч пишеться -> ", 15000)) << console();
  const QRegularExpression rec("\\[REC\\] Зустріч пишеться -> (\\S+meeting_[^\\s]+\\.md)");
  const auto match = rec.match(QString::fromStdString(console()));
  ASSERT_TRUE(match.hasMatch()) << console();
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
  EXPECT_TRUE(wait_for([&] {
    return read_file(data / "dorlix.log").find("hotkey тимчасово вимкнено") != std::string::npos;
  }, 5000));
  output_of("import", {"-window", "root", QString::fromStdString((std::filesystem::path(SHOTS_DIR) / "e2e-meeting-recording.png").string())});

  key("F9");
  ASSERT_TRUE(console_has("[OK] Чорновий транскрипт збережено: " + transcript.string(), 30000)) << console();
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
  pump_for(1000);
  output_of("import", {"-window", "root", QString::fromStdString((std::filesystem::path(SHOTS_DIR) / "e2e-meeting-finished.png").string())});
}
