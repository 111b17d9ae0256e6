// The settings window's offer to turn on the key helper, with a fake pkexec first on PATH.
#include "platform/desktop_backends.h"
#include "settings_ui/settings_window.h"

#include "shell/fake_shell_host.h"
#include "support/temp_dir.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace dorlix {
namespace {

using test::FakeShellHost;
using test::TempDir;

// Members are built in the order they stand: storage and host need dir, while saved and saved_path
// are read before the constructor body replaces the desktop choice and PATH, so that the
// destructor can put both back.
struct Fixture {
  TempDir dir;
  std::shared_ptr<ConfigStorage> storage = [this] {
    auto s = std::make_shared<ConfigStorage>();
    s->config_path = dir / "config.json";
    s->data_dir = dir.path();
    return s;
  }();
  FakeShellHost host{dir.path(), storage};
  DesktopChoice saved = current_desktop_choice();
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  // A pkexec that writes its arguments, one a line, and exits with the code in a file.
  Fixture() {
    std::filesystem::create_directories(dir / "bin");
    // The script reads its exit code at run time, so a test changes the outcome by rewriting one
    // small file. The quoted "$@" keeps an argument with spaces on one line.
    test::write_file(dir / "bin" / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                                                 "'\nexit $(cat '" + (dir / "exit").string() + "')\n");
    // Without the execute bit a PATH search would not run the file. The old PATH stays behind the
    // fake directory because the script itself calls cat.
    std::filesystem::permissions(dir / "bin" / "pkexec", std::filesystem::perms::owner_all);
    ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);
    ::setenv("DORLIX_INPUTD_SOCKET", (dir / "socket").c_str(), 1);
    DesktopChoice choice;
    choice.session = classify_session({"wayland", "wayland-0", ":0", "GNOME", "", "", ""}, {}, {}, true);
    set_current_desktop_choice(choice);
  }
  ~Fixture() {
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("DORLIX_INPUTD_SOCKET");
    set_current_desktop_choice(saved);
  }
};

TEST(InputdSettings, EnableButtonRunsPkexecAndSaysHowItWent) {
  struct Case {
    const char* exit_code;
    const char* said;
    bool button_again;
  };
  // pkexec exits with 126 when the user dismisses the password dialog, so that is told as a
  // cancellation, while another non-zero code is shown as a failure with its number.
  const std::vector<Case> cases = {
      {"0", "✓ Помічника клавіш увімкнено", false},
      {"126", "Скасовано", true},
      {"1", "Не вдалося ввімкнути помічника клавіш (код 1)", true},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    test::write_file(f.dir / "exit", c.exit_code);
    // What a former case wrote must not pass for this click's arguments. On the first round there
    // is no file, and remove then just returns false.
    std::filesystem::remove(f.dir / "args");
    SettingsWindow w(nullptr, f.host);
    w.show_section("general");
    auto* enable = w.findChild<QPushButton*>("inputd_enable");
    ASSERT_TRUE(enable);
    auto* note = w.findChild<QLabel*>("inputd_note");
    ASSERT_TRUE(note);
    EXPECT_NE(note->text().indexOf("лише"), -1) << note->text().toStdString();
    auto* status = w.findChild<QLabel*>("inputd_status");
    ASSERT_TRUE(status);
    QTest::mouseClick(enable, Qt::LeftButton);
    // qWaitFor runs the event loop while it polls, so the outcome of the process can reach the
    // label.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status->text().contains(QString::fromUtf8(c.said)); }, 5000))
        << status->text().toStdString();
    // The script writes this file before it exits, so it is complete once the outcome shows.
    EXPECT_EQ(test::read_file(f.dir / "args"), "systemctl\nenable\n--now\ndorlix-inputd.service\n");
    EXPECT_EQ(enable->isEnabled(), c.button_again);
  }
}

TEST(InputdSettings, NoOfferWhereTheHelperRunsOrOnX11) {
  Fixture f;
  // A real listening socket at the path the fixture put in DORLIX_INPUTD_SOCKET. Nothing has to
  // accept: a connect succeeds while the backlog has room.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (f.dir / "socket").c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  {
    SettingsWindow w(nullptr, f.host);
    w.show_section("general");
    EXPECT_FALSE(w.findChild<QPushButton*>("inputd_enable")) << "the helper already listens";
  }
  ::close(listening);
  // Closing a Unix socket leaves its file behind. With both gone, only the X11 session can be the
  // reason for the missing button.
  std::filesystem::remove(f.dir / "socket");
  DesktopChoice x11;
  x11.session = classify_session({"x11", "", ":0", "XFCE", "", "", ""}, {}, {}, false);
  set_current_desktop_choice(x11);
  SettingsWindow w(nullptr, f.host);
  w.show_section("general");
  EXPECT_FALSE(w.findChild<QPushButton*>("inputd_enable")) << "X11 hears keys without it";
}

TEST(InputdSettings, AdviceNamesTheHelperOnlyWhileKeysAreMissing) {
  DesktopChoice choice;
  choice.session = classify_session({"wayland", "wayland-0", ":0", "GNOME", "", "", ""}, {}, {}, true);
  EXPECT_NE(summarize_desktop(choice).advice.find("помічника клавіш"), std::string::npos);
  // With both hotkeys and paste served by the helper, no advice of any kind may remain.
  choice.hotkeys = "dorlix-inputd";
  choice.paste = {"dorlix-inputd"};
  EXPECT_EQ(summarize_desktop(choice).advice, "");
}

}  // namespace
}  // namespace dorlix
