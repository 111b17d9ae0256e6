/*
 * Exercises the startup notice without a window: its text, its three buttons and what their
 * callbacks do to the configuration. The callbacks are called directly, with the Config stored in
 * a temporary folder, so the tests can compare the value in memory with the file on disk. One test
 * makes the save fail and checks that the choice survives in memory and the failure reaches the
 * log.
 */
#include "shell/startup_notice.h"

#include "core/config.h"
#include "core/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>
#include <memory>

using dorlix::Config;
using dorlix::ConfigStorage;
using dorlix::Json;
using dorlix::test::TempDir;

namespace {

// Does not create the parent folder, which the failing-save test below depends on.
std::shared_ptr<ConfigStorage> storage_at(const std::filesystem::path& config_path) {
  auto storage = std::make_shared<ConfigStorage>();
  storage->config_path = config_path;
  storage->data_dir = config_path.parent_path();
  return storage;
}

}  // namespace

TEST(StartupNotice, TextNamesTheStoredHotkeyAndTheTrayState) {
  struct Case {
    bool tray_ok;
    std::string second_line;
  };
  const Case cases[] = {
      {true, "Іконка в треї біля годинника — якщо не видно, натисни стрілочку ^ і перетягни її на панель."},
      {false, "Іконку в треї створити не вдалося — користуйся гарячими клавішами."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dorlix::startup_notice_text("ctrl_r+shift", c.tray_ok),
              "Dorlix працює. Затисни «ctrl_r+shift» і говори.\n" + c.second_line);
  }
}

TEST(StartupNotice, ButtonsInOrderAndWhatEachDoes) {
  TempDir dir;
  Config cfg(dorlix::DEFAULT_CONFIG, storage_at(dir / "config.json"));
  int settings_opened = 0;
  const auto actions = dorlix::startup_notice_actions(cfg, [&] { ++settings_opened; });

  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].label, "⚙️  Налаштування");
  EXPECT_TRUE(actions[0].accented);
  EXPECT_EQ(actions[1].label, "Зрозуміло");
  EXPECT_FALSE(actions[1].accented);
  // An empty callback converts to false, so whoever shows the button must check it before calling.
  EXPECT_FALSE(actions[1].callback) << "\"Зрозуміло\" only closes";
  EXPECT_EQ(actions[2].label, "Більше не показувати");
  EXPECT_FALSE(actions[2].accented);

  actions[0].callback();
  EXPECT_EQ(settings_opened, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json")) << "opening the settings saves nothing";

  actions[2].callback();
  EXPECT_FALSE(cfg.get_bool("startup_notice", true));
  const Json saved = Json::parse(dorlix::test::read_file(dir / "config.json"));
  EXPECT_EQ(saved.at("startup_notice"), false);
  EXPECT_EQ(saved.at("hotkey"), cfg.get("hotkey")) << "the rest of the configuration is saved with it";
}

TEST(StartupNotice, NeverAgainKeepsTheChoiceWhenTheSaveFails) {
  TempDir dir;
  // The folder in between does not exist, so writing config.json there fails.
  Config cfg(dorlix::DEFAULT_CONFIG, storage_at(dir / "no-such-folder" / "config.json"));
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto log = dorlix::logger(dorlix::LOG_MAIN);
  // The logger outlives this test, so the sink and level are put back below. pop_back removes the
  // right sink as long as nothing else is added in between.
  log->sinks().push_back(sink);
  const auto old_level = log->level();
  log->set_level(spdlog::level::debug);

  // The null settings callback is harmless here, as just the third action is run.
  EXPECT_NO_THROW(dorlix::startup_notice_actions(cfg, nullptr)[2].callback());

  log->sinks().pop_back();
  log->set_level(old_level);
  EXPECT_FALSE(cfg.get_bool("startup_notice", true));
  bool logged = false;
  for (const auto& line : sink->last_raw()) {
    // find(...) == 0 means the line starts with this text; whatever follows it is left open.
    logged |= std::string(line.payload.begin(), line.payload.end()).find("не зміг зберегти startup_notice") == 0;
  }
  EXPECT_TRUE(logged);
}
