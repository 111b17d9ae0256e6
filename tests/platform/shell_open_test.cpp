#include "platform/shell_open.h"

#include "support/fake_xdg_open.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <set>
#include <string>

namespace {

TEST(ShellOpen, FilesFoldersAndAddressesReachTheDesktopHandler) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
  auto& fake = dorlix::test::FakeXdgOpen::instance();
  fake.clear();
  dorlix::test::TempDir dir;
  const auto deb = dir / "dorlix 1.6.2_amd64.deb";
  dorlix::test::write_file(deb, "package");

  EXPECT_TRUE(dorlix::shell_open(deb.string()));
  EXPECT_TRUE(dorlix::shell_open(dir.path().string()));
  EXPECT_TRUE(dorlix::shell_open("https://cloud.dorlix.app/app"));
  ASSERT_TRUE(fake.wait_for_calls(3));
  // Each launch is a process of its own, so they may land in any order. Qt hands local paths
  // over as file URLs; the space must survive the trip.
  std::set<std::string> opened;
  for (const auto& call : fake.calls()) {
    const QUrl url(QString::fromStdString(call));
    opened.insert(url.isLocalFile() ? url.toLocalFile().toStdString() : call);
  }
  EXPECT_EQ(opened, (std::set<std::string>{deb.string(), dir.path().string(), "https://cloud.dorlix.app/app"}));
}

}  // namespace
