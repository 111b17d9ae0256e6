#include "app/controller.h"

#include "stepped_scan.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace dorlix {
namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Quitting during a meeting: the real engine on the rig's sound server stops, the live
// transcript and its draft reach the disk, and the process still ends at once with 0.
TEST(ControllerMeeting, QuitDuringMeetingLeavesTranscriptAndDraft) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the rig: display and sound";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again in a fresh process: it takes the parent's folder.
  std::optional<test::TempDir> own;
  if (!std::getenv("DORLIX_QUIT_TEST_DIR")) setenv("DORLIX_QUIT_TEST_DIR", own.emplace().path().c_str(), 1);
  const std::filesystem::path data = std::getenv("DORLIX_QUIT_TEST_DIR");
  EXPECT_EXIT(
      {
        test::FakeService groq;
        groq.reply("POST", "/openai/v1/audio/transcriptions", 200, R"({"text": "рядок"})");
        Config cfg(Json{{"groq_api_key", "gsk_test"}, {"groq_base_url", groq.url()}});
        QWidget root;
        Dorlix app(cfg, "gsk_test", nullptr, data, nullptr, &root);
        app.toggle_meeting();
        QElapsedTimer timer;
        timer.start();
        while (!app.meeting_active_flag.load() && timer.elapsed() < 15000) {
          QApplication::processEvents(QEventLoop::AllEvents, 20);
          QThread::msleep(5);
        }
        if (!app.meeting_active_flag.load()) std::_Exit(3);
        app.request_quit();
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("DORLIX_QUIT_TEST_DIR");
  const auto names = names_in(data / "transcripts");
  const auto ends = [](const std::string& name, const std::string& tail) {
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  const auto drafts = std::count_if(names.begin(), names.end(), [&](const auto& n) { return ends(n, ".draft.md"); });
  const auto transcripts = std::count_if(names.begin(), names.end(), [&](const auto& n) {
    return n.rfind("meeting_", 0) == 0 && ends(n, ".md") && !ends(n, ".draft.md");
  });
  EXPECT_EQ(drafts, 1) << ::testing::PrintToString(names);
  EXPECT_EQ(transcripts, 1) << ::testing::PrintToString(names);
}

// The call toasts drive a real meeting: the start offer's accent button starts it, the end offer's
// stops it, on the rig's display and sound server.
TEST(ControllerMeeting, CallToastsStartAndStopTheMeeting) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the rig: display and sound";
  test::TempDir dir;
  test::FakeService groq;
  groq.reply("POST", "/openai/v1/audio/transcriptions", 200, R"({"text": "рядок", "segments": []})");
  groq.reply("POST", "/openai/v1/chat/completions", 200,
             R"({"choices": [{"message": {"role": "assistant", "content": "Резюме"}}]})");
  Config cfg(Json{{"groq_api_key", "gsk_test"}, {"groq_base_url", groq.url()}});
  QWidget root;
  auto scan = std::make_shared<test::SteppedScan>();
  Dorlix app(cfg, "gsk_test", nullptr, dir.path(), nullptr, &root);
  // Declared after the controller, so the detector's thread is let go before the controller stops it.
  struct Release {
    std::shared_ptr<test::SteppedScan> scan;
    ~Release() { scan->finish(); }
  } release{scan};
  app.start_call_detector([scan] { return scan->scan(); }, 0.005, [scan] { return scan->now(); });
  const auto poll = [&](std::vector<std::string> programs) {
    ASSERT_TRUE(scan->poll(std::move(programs), CallDetector::POLL_S));
    test::settle();
  };
  const auto wait_flag = [&](bool value) {
    return QTest::qWaitFor([&] { return app.meeting_active_flag.load() == value; }, 15000);
  };

  poll({"zoom"});
  poll({"zoom"});
  QWidget* offer = test::last_toast(&root);
  ASSERT_TRUE(offer);
  QTest::mouseClick(test::toast_button(offer, "●  Записати"), Qt::LeftButton);
  ASSERT_TRUE(wait_flag(true));

  for (int i = 0; i < 4; ++i) poll({});
  QWidget* end = test::last_toast(&root);
  ASSERT_TRUE(end);
  EXPECT_EQ(test::toast_texts(&root), std::vector<std::string>{"Розмова завершилась. Зупинити запис зустрічі?"});
  QTest::mouseClick(test::toast_button(end, "■  Зупинити і зробити резюме"), Qt::LeftButton);
  EXPECT_TRUE(wait_flag(false));
  app.meetings().wait_idle();
  // The stopped meeting left its transcript.
  const auto names = names_in(dir / "transcripts");
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return n.rfind("meeting_", 0) == 0 && n.find(".draft") == std::string::npos && n.size() > 3 &&
           n.compare(n.size() - 3, 3, ".md") == 0;
  })) << ::testing::PrintToString(names);
}

}  // namespace
}  // namespace dorlix
