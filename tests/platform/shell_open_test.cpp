/*
 * Checks which strings reach the desktop's opener and which are refused, with one shared fake that
 * records the calls. The link rule is first tried alone on a table, then through
 * open_external_link, where a refusal must also leave no recorded call. Tests that launch
 * something need an X display and clear the fake first, because its instance is shared between
 * them.
 */
#include "platform/shell_open.h"

#include "support/fake_xdg_open.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <set>
#include <vector>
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

namespace {

TEST(ShellOpen, OnlyHttpsOrLoopbackLinksFromOutsideAreSafe) {
  struct Case {
    const char* link;
    bool safe;
  };
  const Case cases[] = {
      {"https://t.me/dorlix_bot?start=abc", true},
      {"  https://cloud.dorlix.app/app\n", true},  // blanks around a server's answer
      {"HTTPS://Cloud.Dorlix.App/app", true},
      {"http://127.0.0.1:8080/app", true},
      {"http://localhost/app", true},
      {"http://[::1]:9000/", true},
      {"http://cloud.dorlix.app/app", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"~/.ssh/id_rsa", false},
      {"evil.deb", false},
      {"javascript:alert(1)", false},
      {"tg://resolve?domain=dorlix_bot", false},
      {"smb://host/share", false},
      {"https://", false},
      {"https:///path-without-host", false},
      {"https://host/a b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(dorlix::is_safe_external_link(c.link), c.safe);
  }
}

TEST(ShellOpen, RefusedLinksNeverReachTheDesktopHandler) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
  auto& fake = dorlix::test::FakeXdgOpen::instance();
  fake.clear();
  dorlix::test::TempDir dir;
  // The file really exists, so its refusal cannot be put down to a missing target.
  const auto local = dir / "run-me.desktop";
  dorlix::test::write_file(local, "[Desktop Entry]\n");

  for (const std::string link : {local.string(), "file://" + local.string(), std::string("http://cloud.dorlix.app/app"),
                                 std::string("tg://resolve?domain=dorlix_bot")}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(dorlix::open_external_link(link));
  }
  // One accepted link goes last: its arrival shows that the fake does record, so the silence after
  // the refused links means something. Its blanks must be gone in the recorded call.
  EXPECT_TRUE(dorlix::open_external_link(" https://t.me/dorlix_bot?start=abc "));
  ASSERT_TRUE(fake.wait_for_calls(1));
  // Launches are processes of their own: give a wrongly started one time to show up.
  EXPECT_FALSE(fake.wait_for_calls(2, 500));
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"https://t.me/dorlix_bot?start=abc"});
}

}  // namespace
