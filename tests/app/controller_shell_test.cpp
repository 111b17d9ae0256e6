/*
 * Runs the whole controller with a root window and checks what shows up there: history rows and
 * call toasts. The history test seeds a failed record on disk, retries it from the window's
 * button, then compares the row, the stored record and the requests a loopback service received.
 * The call tests hand the detector one list of program names per poll and read the toasts after
 * each. The stepped scan is shared by the test and the detector's callbacks, and must be finished
 * before the controller goes away. Table cases build a new folder and controller each, so nothing
 * carries over between rows.
 */
#include "app/controller.h"

#include "audio/wav.h"
#include "history/history_window.h"
#include "stepped_scan.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QWidget>

#include <cmath>
#include <fstream>
#include <memory>

namespace dorlix {
namespace {

using test::FakeService;
using test::SteppedScan;
using test::TempDir;

constexpr const char* STT_PATH = "/openai/v1/audio/transcriptions";
constexpr const char* CHAT_PATH = "/openai/v1/chat/completions";

// A 440 Hz tone loud enough for the silence trimming to keep it.
std::string tone_wav(double seconds, int rate = 16000) {
  // Two bytes per sample: 0.6 s at 16000 Hz makes 9600 samples and 19200 bytes.
  const auto n = static_cast<std::size_t>(seconds * rate);
  std::string pcm(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
    // Low byte first, as WAV stores 16-bit samples: 8000 is 0x1F40 and goes out as 40 1F, while
    // -8000 is 0xE0C0 and goes out as C0 E0.
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return write_wav(pcm, rate);
}

std::shared_ptr<ConfigStorage> storage_in(const TempDir& dir) {
  auto storage = std::make_shared<ConfigStorage>();
  // Both paths point into the temporary folder, so a test can read back what the config saved.
  storage->config_path = dir / "config.json";
  storage->data_dir = dir.path();
  return storage;
}

// An empty object for a missing or broken file, so a check on it fails with the values shown.
Json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  // With exceptions switched off, a parse failure gives a discarded value, for which is_object()
  // is false.
  Json json = Json::parse(in, nullptr, false);
  return json.is_object() ? json : Json::object();
}

// The history window the controller opens retries through the real dictation cycle against a
// loopback Groq; a failed record left by an earlier run is on disk before the program starts.
TEST(ControllerHistory, RetryFromTheWindowReachesTheServiceAndTheStore) {
  struct Case {
    const char* name;
    int stt_status;
    std::string stt_body;
    bool cleanup;
    std::string icon;
    std::string status;
    std::string field;  // "text" or "error"
    std::string value;
  };
  const Case cases[] = {
      {"service answers", 200, R"({"text": "Привіт, це повтор"})", false, "✓", "ok", "text", "Привіт, це повтор"},
      {"clean-up rewrites the answer", 200, R"({"text": "ну привіт це повтор"})", true, "✓", "ok", "text",
       "Привіт, це повтор."},
      {"service fails", 500, R"({"error": {"message": "boom"}})", false, "×", "failed", "error", "HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeService groq;
    groq.reply("POST", STT_PATH, c.stt_status, c.stt_body);
    groq.reply("POST", CHAT_PATH, 200,
               R"({"choices": [{"message": {"role": "assistant", "content": "Привіт, це повтор."}}]})");
    std::string id;
    {
      // The block ends this store's life before the controller opens the same folder, as if an
      // earlier run had exited.
      DictationStore earlier(dir.path());
      id = earlier.add_pending(tone_wav(0.6), 0.6).value();
      earlier.update(id, Json{{"status", "failed"}, {"error", "сервер не відповів за 30 с"}});
    }
    Json map = DEFAULT_CONFIG;
    map["groq_base_url"] = groq.url();
    map["groq_api_key"] = "gsk_test";
    map["cleanup"] = c.cleanup;
    Config cfg(map, storage_in(dir));
    // Declared before the controller, which gets a pointer to it, so it is destroyed after the
    // controller.
    QWidget root;
    Dorlix app(cfg, "gsk_test", nullptr, dir.path(), nullptr, &root);

    app.open_dictation_history();
    HistoryWindow* window = nullptr;
    // The wait runs the event loop, and the assignment inside the condition keeps the window it
    // found for the rest of the case.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (window = root.findChild<HistoryWindow*>()) != nullptr; }, 3000));
    // Finds the row anew on each call instead of holding a pointer across updates. An empty string
    // means there is no such row.
    const auto icon = [&] {
      QWidget* row = window->row(id);
      return row ? row->findChild<QLabel*>("status_icon")->text().toStdString() : std::string();
    };
    ASSERT_EQ(icon(), "×");
    QPushButton* retry = window->row_button(id, "🔄");
    ASSERT_TRUE(retry);
    retry->click();
    // No events are processed between the click and this check, so the click itself must switch
    // the row to its busy icon.
    ASSERT_EQ(icon(), "…");
    EXPECT_TRUE(QTest::qWaitFor([&] { return icon() == c.icon; }, 10000)) << icon();
    // The store and the request list are read only once the cycle is idle, so no work still under
    // way can change them.
    app.cycle.wait_idle();

    const Json stored = app.dictation_store.get(id).value();
    EXPECT_EQ(stored.value("status", ""), c.status);
    EXPECT_EQ(stored.value(c.field, ""), c.value);
    // The preview shows the same value as the stored field: the text after a success, the error
    // after a failure.
    EXPECT_EQ(window->row(id)->findChild<QLabel*>("preview")->text().toStdString(), c.value);

    const auto requests = groq.received();
    const auto count = [&](const char* path) {
      return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.path == path; });
    };
    // One request is expected for the 500 answer too: a failed transcription is not repeated by
    // itself.
    EXPECT_EQ(count(STT_PATH), 1);
    // The chat reply is set up in every case, so a zero here means that clean-up was not asked
    // for, not that it had no answer.
    EXPECT_EQ(count(CHAT_PATH), c.cleanup ? 1 : 0);
    for (const auto& r : requests) {
      if (r.path != STT_PATH) continue;
      ASSERT_TRUE(r.files.count("file"));
      // The stored recording goes out, not a stand-in: same rate, and the tone survives trimming.
      const WavView sent = parse_wav(r.files.at("file").content);
      EXPECT_EQ(sent.info.rate, 16000);
      // The recording has 9600 frames and the limit is 6400, so trimming may take up to a third of
      // the tone.
      EXPECT_GT(sent.info.frames, 16000 * 0.4);
    }
    window->close();
  }
}

// Takes the name shown to the user, not the scanned one: the scan reports "zoom" and the toast
// says "Zoom".
std::string offer(const std::string& name) {
  return "Схоже, почалася розмова (" + name + ").\nЗаписати зустріч у Dorlix?";
}
const std::string END_OFFER = "Розмова завершилась. Зупинити запис зустрічі?";

// A controller with a root window and its call detector on a stepped scan.
struct CallRig {
  explicit CallRig(Json ignored = Json::array()) {
    Json map = DEFAULT_CONFIG;
    map["call_detect_ignored"] = std::move(ignored);
    cfg = std::make_unique<Config>(map, storage_in(dir));
    app = std::make_unique<Dorlix>(*cfg, "", nullptr, dir.path(), nullptr, &root);
    // The callbacks copy the shared pointer instead of capturing this, so the scan lives as long
    // as the detector holds them.
    app->start_call_detector([scan = scan] { return scan->scan(); }, 0.005, [scan = scan] { return scan->now(); });
  }
  ~CallRig() {
    // Finishing the scan lets the detector's thread go. It has to come before the reset, in which
    // the controller stops that thread.
    scan->finish();
    app.reset();
  }

  // One poll a detector period after the last; then the toasts it asked for are on screen.
  void poll(std::vector<std::string> programs) {
    // A fatal check needs a void function and leaves only this one, so the calling test goes on
    // after it fails.
    ASSERT_TRUE(scan->poll(std::move(programs), CallDetector::POLL_S)) << "the detector stopped polling";
    test::settle();
  }

  // Members are destroyed in reverse order, so the folder, the window and the config, all of which
  // the controller uses, must stay above it.
  TempDir dir;
  QWidget root;
  std::unique_ptr<Config> cfg;
  std::shared_ptr<SteppedScan> scan = std::make_shared<SteppedScan>();
  std::unique_ptr<Dorlix> app;
};

// An offer needs the program in two polls in a row, and an end needs four polls in a row without a
// call. With "zoom" in polls 1 and 2 and nothing after, the end toast comes at poll 6. In the last
// case "discord" holds the call until poll 6, so the end moves to poll 10. The expected list is
// all that is on screen, so an earlier toast that stays is listed again.
TEST(ControllerCalls, OffersFollowThePollsAndTheMeeting) {
  using Toasts = std::vector<std::string>;
  struct Poll {
    std::vector<std::string> programs;
    Toasts toasts;  // on screen after the poll
  };
  struct Case {
    const char* name;
    bool recording;
    Json ignored;
    std::vector<Poll> polls;
  };
  const Toasts none;
  const Toasts zoom{offer("Zoom")};
  const Case cases[] = {
      {"offered at the second poll, once",
       false,
       Json::array(),
       {{{"zoom"}, none}, {{"zoom"}, zoom}, {{"zoom"}, zoom}, {{"zoom"}, zoom}}},
      {"two programs, one offer each in scan order",
       false,
       Json::array(),
       {{{"zoom", "chromium"}, none}, {{"zoom", "chromium"}, {offer("Zoom"), offer("Chrome — схоже на Meet")}}}},
      {"one poll at a time is a voice message",
       false,
       Json::array(),
       {{{"zoom"}, none}, {{}, none}, {{"zoom"}, none}, {{}, none}}},
      {"own and ignored programs are never offered",
       false,
       Json::array({"discord"}),
       {{{"dorlix", "discord"}, none}, {{"dorlix", "discord"}, none}, {{"dorlix", "discord", "murvane"}, none}}},
      {"a recording meeting gets no start offer, then the end after the grace",
       true,
       Json::array(),
       {{{"zoom"}, none}, {{"zoom"}, none}, {{}, none}, {{}, none}, {{}, none}, {{}, {END_OFFER}}, {{}, {END_OFFER}}}},
      {"the end shows nothing without a meeting",
       false,
       Json::array(),
       {{{"zoom"}, none}, {{"zoom"}, zoom}, {{}, zoom}, {{}, zoom}, {{}, zoom}, {{}, zoom}, {{}, zoom}}},
      {"an ignored program keeps the call live",
       true,
       Json::array({"discord"}),
       {{{"zoom", "discord"}, none},
        {{"zoom", "discord"}, none},
        {{"discord"}, none},
        {{"discord"}, none},
        {{"discord"}, none},
        {{"discord"}, none},
        {{}, none},
        {{}, none},
        {{}, none},
        {{}, {END_OFFER}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallRig rig(c.ignored);
    // Setting the flag directly makes the controller act as if a meeting were recording, with no
    // audio involved.
    rig.app->meeting_active_flag = c.recording;
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      rig.poll(c.polls[i].programs);
      EXPECT_EQ(test::toast_texts(&rig.root), c.polls[i].toasts) << "after poll " << i + 1;
    }
  }
}

TEST(ControllerCalls, NotStartedWhenSwitchedOffOrWithoutAWindow) {
  struct Case {
    const char* name;
    bool enabled;
    bool root;
    bool started;
  };
  const Case cases[] = {
      {"on, with a window", true, true, true},
      {"switched off", false, true, false},
      {"no window for the toasts", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config cfg(Json{{"call_detect_enabled", c.enabled}});
    QWidget root;
    Dorlix app(cfg, "", nullptr, dir.path(), nullptr, c.root ? &root : nullptr);
    // The scan finds no programs, so a detector that does start has no call to offer.
    app.start_call_detector([] { return std::vector<std::string>{}; }, 0.005);
    EXPECT_EQ(app.call_detector() != nullptr, c.started);
  }
}

TEST(ControllerCalls, NeverAskAgainIsSavedAndHonoured) {
  // The list starts with one entry so that the check below can tell appending from replacing.
  CallRig rig(Json::array({"zoom"}));
  rig.poll({"chromium"});
  rig.poll({"chromium"});
  QWidget* toast = test::last_toast(&rig.root);
  ASSERT_TRUE(toast);
  std::vector<std::string> labels;
  for (auto* button : toast->findChildren<QPushButton*>()) labels.push_back(button->text().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"●  Записати", "Ні", "Не питати для Chrome"}));
  EXPECT_EQ(test::toast_button(toast, "●  Записати")->objectName(), "accent_button");

  QTest::mouseClick(test::toast_button(toast, "Не питати для Chrome"), Qt::LeftButton);
  test::settle();
  EXPECT_TRUE(test::toast_texts(&rig.root).empty()) << "the button closes its toast";
  // Checked in memory here and in the file next, since the choice must also hold after a restart.
  EXPECT_EQ(rig.cfg->get("call_detect_ignored"), Json::array({"zoom", "chromium"}));
  EXPECT_EQ(read_json(rig.dir / "config.json").value("call_detect_ignored", Json()), Json::array({"zoom", "chromium"}));

  // The call ends, a new one starts: the program is not offered again.
  for (int i = 0; i < 4; ++i) rig.poll({});
  // Three polls, one more than an offer needs, after four empty ones that ended the first call.
  rig.poll({"chromium"});
  rig.poll({"chromium"});
  rig.poll({"chromium"});
  EXPECT_TRUE(test::toast_texts(&rig.root).empty());
}

}  // namespace
}  // namespace dorlix
