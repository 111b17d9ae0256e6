/*
 * Checks the per-user autostart entry against real files: where it is placed, what it contains,
 * how it is removed and how the program path is escaped. Tests redirect HOME or XDG_CONFIG_HOME
 * into a temporary folder, call the autostart functions, then read the result back from disk. The
 * environment belongs to the whole process, so the guards must be declared after the folder they
 * point into: destruction runs backwards and restores the variables before the folder object goes
 * away.
 */
#include "platform/autostart.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using dorlix::test::read_file;
using dorlix::test::TempDir;
using dorlix::test::write_file;

namespace {

// Points HOME and XDG_CONFIG_HOME somewhere for one test and puts them back afterwards.
class ScopedEnv {
 public:
  // An empty optional removes the variable, which differs from setting it to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string at once, because the pointer from getenv may be
    // invalidated by the setenv or unsetenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Borrowed, not copied, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::string exec_line(const std::string& entry) {
  // The leading newline ties the match to the start of a line, so a key that merely ends in
  // "Exec=" is not taken. The pattern is 6 characters long: found at 20, the value starts at 26,
  // and with the next newline at 41 its length is 41 - 20 - 6 = 15.
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  return entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
}

}  // namespace

TEST(Autostart, WritesThisUsersEntryAndRemovesIt) {
  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "config").string());
  const auto file = dir / "config" / "autostart" / "dorlix.desktop";
  ASSERT_EQ(dorlix::autostart_file(), file);

  std::string error;
  ASSERT_TRUE(dorlix::set_autostart(true, &error, "/usr/bin/dorlix")) << error;
  const std::string entry = read_file(file);
  EXPECT_EQ(exec_line(entry), "/usr/bin/dorlix");
  EXPECT_NE(entry.find("\nIcon=dorlix\n"), std::string::npos) << entry;
  // Enabling twice rewrites in place; no temporary file is left beside it.
  ASSERT_TRUE(dorlix::set_autostart(true, &error, "/usr/bin/dorlix")) << error;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);

  ASSERT_TRUE(dorlix::set_autostart(false, &error)) << error;
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(dorlix::set_autostart(false, &error)) << "already off is no failure: " << error;

  // Without a program the running binary is started.
  ASSERT_TRUE(dorlix::set_autostart(true, &error)) << error;
  // Under test the running binary is the test program itself, so the expected path comes from
  // /proc rather than from a constant.
  EXPECT_EQ(exec_line(read_file(file)), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(Autostart, FolderFollowsXdgRules) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  // Unset, empty and relative values must all fall back to .config under HOME.
  for (std::optional<std::string> xdg :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/config")}) {
    ScopedEnv config("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(dorlix::autostart_file(), dir / ".config" / "autostart" / "dorlix.desktop") << xdg.value_or("(unset)");
  }
}

TEST(Autostart, UnwritablePlaceIsReportedNotThrown) {
  TempDir dir;
  // A file where the folders should be.
  write_file(dir / "config", "not a folder");
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "config").string());
  std::string error;
  EXPECT_FALSE(dorlix::set_autostart(true, &error, "/usr/bin/dorlix"));
  // The message has to name the offending path, so that a user can find what blocks the folder.
  EXPECT_NE(error.find((dir / "config").string()), std::string::npos) << error;
  // The error pointer is optional: with null the failure shows in the return value alone.
  EXPECT_FALSE(dorlix::set_autostart(true, nullptr, "/usr/bin/dorlix"));
}

TEST(Autostart, ProgramPathsAreQuotedAsDesktopEntriesRequire) {
  // Escaping happens in two layers: quoting puts a backslash before a dollar sign, quote or
  // backslash, then the entry's string rules double the backslashes. So one backslash in a path
  // ends up as four, and a dollar sign gets two in front. A percent sign is doubled because a
  // single one starts a field code.
  const struct {
    std::string program;
    std::string exec;
  } cases[] = {
      {"/usr/bin/dorlix", "/usr/bin/dorlix"},
      {"/opt/My Apps/dorlix", "\"/opt/My Apps/dorlix\""},
      {"/home/u/100%/dorlix", "/home/u/100%%/dorlix"},
      {"/home/u/$x \"q\"/dorlix", "\"/home/u/\\\\$x \\\\\"q\\\\\"/dorlix\""},
      {"/home/u/a\\b c/dorlix", "\"/home/u/a\\\\\\\\b c/dorlix\""},
  };
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  const bool validator = !QStandardPaths::findExecutable("desktop-file-validate").isEmpty();
  for (const auto& c : cases) {
    EXPECT_EQ(dorlix::desktop_exec_value(c.program), c.exec) << c.program;
    // The menu's own checker must accept the whole entry.
    if (!validator) continue;
    std::string error;
    ASSERT_TRUE(dorlix::set_autostart(true, &error, c.program)) << error;
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start("desktop-file-validate", {QString::fromStdString(dorlix::autostart_file().string())});
    ASSERT_TRUE(check.waitForFinished(10000));
    EXPECT_EQ(check.exitCode(), 0) << c.program << ": " << check.readAll().toStdString();
  }
}
