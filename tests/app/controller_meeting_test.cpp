#include "app/controller.h"

#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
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
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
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

}  // namespace
}  // namespace dorlix
