/*
 * Checks how the data folder is chosen and how data from older folders is copied into it. The
 * program folder, the packaged flag and the environment lookup are all arguments, so the cases run
 * in temporary trees without touching real user data. Tests that need a folder to refuse writing
 * switch to an unprivileged effective user when run as root, make the call, and switch back before
 * checking. The migration tests compare the returned names, the printed notice and the files on
 * both sides.
 */
#include "core/paths.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace fs = std::filesystem;
using dorlix::test::read_file;
using dorlix::test::TempDir;
using dorlix::test::write_file;

namespace {
// The lambda owns a copy of the map, so the lookup stays valid after the argument is gone. An
// unset variable gives nullopt, which differs from one set to an empty string.
dorlix::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

TEST(DataDir, Resolution) {
  TempDir root;
  const fs::path app = root / "app";
  const fs::path home = root / "home";
  const fs::path xdg = root / "xdg";
  fs::create_directories(app);
  struct Case {
    const char* name;
    bool packaged;
    bool config_beside_app;
    std::map<std::string, std::string> env;
    fs::path expected;
    bool portable;
  };
  // The rows show the precedence. DORLIX_DATA_DIR wins even over a config beside the program;
  // next, for a packaged program, comes that config, which makes it portable; then XDG_DATA_HOME,
  // if it is an absolute path; and last the folder under HOME. Without packaging, the program's
  // own folder is used.
  const Case cases[] = {
      {"development tree", false, false, {{"HOME", home}}, app, false},
      {"packaged, XDG_DATA_HOME", true, false, {{"HOME", home}, {"XDG_DATA_HOME", xdg}}, xdg / "Dorlix", false},
      {"packaged, no XDG", true, false, {{"HOME", home}}, home / ".local/share/Dorlix", false},
      {"packaged, empty XDG",
       true,
       false,
       {{"HOME", home}, {"XDG_DATA_HOME", ""}},
       home / ".local/share/Dorlix",
       false},
      {"packaged, relative XDG",
       true,
       false,
       {{"HOME", home}, {"XDG_DATA_HOME", "rel"}},
       home / ".local/share/Dorlix",
       false},
      {"portable", true, true, {{"HOME", home}}, app, true},
      {"override",
       true,
       true,
       {{"HOME", home}, {"DORLIX_DATA_DIR", (root / "forced").string()}},
       root / "forced",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A config left by an earlier case would make the next packaged case portable.
    fs::remove(app / "config.json");
    if (c.config_beside_app) write_file(app / "config.json", "{}");
    auto paths = dorlix::resolve_data_dir(app, c.packaged, env_of(c.env));
    EXPECT_EQ(paths.data_dir, c.expected);
    EXPECT_EQ(paths.portable, c.portable);
    EXPECT_EQ(paths.config_path, c.expected / "config.json");
    EXPECT_EQ(paths.log_path, c.expected / "dorlix.log");
    EXPECT_TRUE(fs::is_directory(paths.data_dir));
    // No write probe may be left behind in the program folder.
    EXPECT_FALSE(fs::exists(app / ".write-test"));
  }
}

TEST(DataDir, ConfigBesideProgramInReadOnlyFolderIsNotPortable) {
  TempDir root;
  const fs::path app = root / "app";
  fs::create_directories(app);
  // In a writable folder this file would make the installation portable, as the "portable" case
  // above shows; here the write permission is what is missing.
  write_file(app / "config.json", "{}");
  ::chmod(app.c_str(), 0555);
  const bool as_root = ::geteuid() == 0;
  ::chmod(root.path().c_str(), 0777);  // the unprivileged user must reach app/ and home/
  fs::create_directories(root / "home");
  ::chmod((root / "home").c_str(), 0777);
  if (as_root) ASSERT_EQ(::seteuid(65534), 0);
  auto paths = dorlix::resolve_data_dir(app, true, env_of({{"HOME", (root / "home").string()}}));
  if (as_root) ASSERT_EQ(::seteuid(0), 0);
  EXPECT_FALSE(paths.portable);
  EXPECT_EQ(paths.data_dir, root / "home/.local/share/Dorlix");
}

TEST(DataDir, UnusablePlaceFailsNamingTheFolder) {
  TempDir root;
  fs::create_directories(root / "app");
  // No folder can be created beneath a regular file, so this case fails whatever the user's rights
  // are.
  write_file(root / "file", "not a folder");
  fs::create_directories(root / "locked");
  ::chmod((root / "locked").c_str(), 0555);
  ::chmod(root.path().c_str(), 0777);
  const bool as_root = ::geteuid() == 0;
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path folder;
  } cases[] = {
      {"XDG_DATA_HOME is a file", {{"HOME", root / "home"}, {"XDG_DATA_HOME", root / "file"}}, root / "file/Dorlix"},
      {"home not writable", {{"HOME", root / "locked"}}, root / "locked/.local/share/Dorlix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root writes anywhere; the unwritable home is tried as nobody.
    if (as_root) ASSERT_EQ(::seteuid(65534), 0);
    // Stays empty if nothing is thrown, and then the prefix check below fails.
    std::string message;
    try {
      dorlix::resolve_data_dir(root / "app", true, env_of(c.env));
    } catch (const std::exception& e) {
      message = e.what();
    }
    // Placed after the catch block so that it runs whether or not the call threw.
    if (as_root) ASSERT_EQ(::seteuid(0), 0);
    // The message names the full target folder, not the parent that blocked it; the text after the
    // colon is left open.
    EXPECT_EQ(message.rfind("cannot create the data folder " + c.folder.string() + ": ", 0), 0u) << message;
  }
}

TEST(DataDir, LinuxHasNoOldFoldersToMigrate) { EXPECT_TRUE(dorlix::migration_candidates().empty()); }

TEST(Migration, CopiesFromFirstCandidateWithConfig) {
  TempDir root;
  const fs::path data = root / "data";
  const fs::path first = root / "murvane";
  const fs::path second = root / "dorlix";
  const fs::path empty = root / "empty";
  fs::create_directories(data);
  fs::create_directories(first / "dictations");
  fs::create_directories(empty);
  write_file(first / "config.json", R"({"hotkey": "f9"})");
  write_file(first / "dictations/index.jsonl", "{}\n");
  fs::create_directories(second / "transcripts");
  write_file(second / "config.json", "{}");

  testing::internal::CaptureStdout();
  // The first two candidates are passed over, one absent and one without a config.json. The search
  // stops at the first that has one.
  auto copied = dorlix::migrate_old_data(data, {root / "missing", empty, first, second});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(copied, (std::vector<std::string>{"config.json", "dictations"}));
  EXPECT_EQ(out, "[i] Перенесено дані з " + first.string() + ": config.json, dictations\n");
  EXPECT_EQ(read_file(data / "config.json"), R"({"hotkey": "f9"})");
  EXPECT_EQ(read_file(data / "dictations/index.jsonl"), "{}\n");
  EXPECT_FALSE(fs::exists(data / "transcripts")) << "the second candidate is not looked at";
  EXPECT_TRUE(fs::exists(first / "config.json")) << "old data is never moved";
  // The copy keeps the modification time of the original.
  EXPECT_EQ(fs::last_write_time(data / "config.json"), fs::last_write_time(first / "config.json"));

  // The first call put a config.json into the data folder, so a repeated migration copies nothing
  // and cannot overwrite newer settings.
  EXPECT_TRUE(dorlix::migrate_old_data(data, {first}).empty()) << "a data folder with a config is left alone";
}

TEST(Migration, ExistingDictationsAreNotOverwritten) {
  TempDir root;
  const fs::path data = root / "data";
  const fs::path old = root / "old";
  // The data folder already has dictations but no config, so the migration still runs. An existing
  // folder is skipped as a whole, not merged, which is why a.wav does not arrive.
  fs::create_directories(data / "dictations");
  fs::create_directories(old / "dictations");
  write_file(old / "config.json", "{}");
  write_file(old / "dictations/a.wav", "old");
  testing::internal::CaptureStdout();
  auto copied = dorlix::migrate_old_data(data, {old});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(copied, (std::vector<std::string>{"config.json"}));
  EXPECT_FALSE(fs::exists(data / "dictations/a.wav"));
}
