/*
 * Checks the log file's line layout, its rotation and the handling of exceptions that leave a
 * named thread. Each test points logging at a file in its own temporary folder and calls
 * flush_logs before reading it, because the lines may not be on disk earlier.
 */
#include "core/log.h"

#include "core/threads.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

using dorlix::test::read_file;
using dorlix::test::TempDir;
using dorlix::test::write_file;

TEST(Log, LineLayoutPadsLevelAndLoggerName) {
  TempDir dir;
  dorlix::setup_logging(dir / "dorlix.log", false);
  dorlix::logger("dorlix")->info("привіт");
  dorlix::logger("dorlix.kbd")->warn("w");
  dorlix::logger("uncaught")->debug("d");
  dorlix::logger("dorlix.verylongname")->error("e");
  dorlix::flush_logs();
  const std::string log = read_file(dir / "dorlix.log");
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
  // Levels are padded to five characters and logger names to nine, followed by one space. Longer
  // ones such as WARNING or dorlix.verylongname are written in full and push the bar to the right.
  for (const std::string line : {"INFO  dorlix    \\| привіт", "WARNING dorlix.kbd \\| w", "DEBUG uncaught  \\| d",
                                 "ERROR dorlix.verylongname \\| e"}) {
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + stamp + line + "\n"))) << line << "\n" << log;
  }
}

TEST(Log, RotatesBeforeReachingFiveMebibytesAndKeepsThreeOldFiles) {
  TempDir dir;
  const auto log = dir / "dorlix.log";
  write_file(dir / "dorlix.log.1", "one");
  write_file(dir / "dorlix.log.2", "two");
  write_file(dir / "dorlix.log.3", "three");
  // Ten bytes are left, fewer than the next line needs, so the file must be rotated before that
  // line is written. The full log becomes .1, "one" moves to .2, "two" to .3, and "three" is
  // dropped.
  write_file(log, std::string(dorlix::LOG_MAX_BYTES - 10, 'x'));
  dorlix::setup_logging(log, false);
  dorlix::logger("dorlix")->info("this line would reach the limit");
  dorlix::flush_logs();
  EXPECT_EQ(std::filesystem::file_size(dir / "dorlix.log.1"), dorlix::LOG_MAX_BYTES - 10);
  EXPECT_EQ(read_file(dir / "dorlix.log.2"), "one");
  EXPECT_EQ(read_file(dir / "dorlix.log.3"), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "dorlix.log.4"));
  EXPECT_NE(read_file(log).find("this line would reach the limit"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(log), 200u);
}

TEST(Log, ExceptionEscapingANamedThreadIsLoggedAndOnlyEndsThatThread) {
  TempDir dir;
  dorlix::setup_logging(dir / "dorlix.log", false);
  std::string seen_name;
  auto t = dorlix::start_thread("rec-journal", [&] {
    seen_name = dorlix::thread_name();
    throw std::runtime_error("disk gone");
  });
  // The join makes it valid to read seen_name here without a lock.
  t.join();
  dorlix::flush_logs();
  EXPECT_EQ(seen_name, "rec-journal");
  const std::string log = read_file(dir / "dorlix.log");
  EXPECT_NE(log.find("ERROR uncaught  | Thread 'rec-journal' exception\n"), std::string::npos) << log;
  EXPECT_NE(log.find("disk gone"), std::string::npos);
}
