#include "platform/clipboard.h"
#include "platform/key_sender.h"
#include "platform/linux/x11_focus_class.h"
#include "platform/linux/xtest_key_sender.h"

#include "core/config.h"
#include "core/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

// Last: Xlib's macros (None, Bool) would clash with names in the headers above.
#include "x11_keys_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

using dorlix::test::KeyboardGroups;
using dorlix::test::read_file;
using dorlix::test::run_on_worker;
using dorlix::test::TempDir;
using dorlix::test::wait_until;

TEST(TerminalClasses, MatchInstanceOrClassInAnyCase) {
  const std::vector<std::string> extra = {"Ghostty", "my-term"};
  const struct {
    const char* instance;
    const char* window_class;
    bool terminal;
  } cases[] = {
      {"st-256color", "st-256color", true},
      {"gnome-terminal-server", "Gnome-terminal", true},
      {"konsole", "konsole", true},
      {"Alacritty", "Alacritty", true},
      {"", "org.wezfurlong.wezterm", true},
      {"kgx", "", true},
      {"ghostty", "ghostty", true},  // from the setting, in another case
      {"", "foot", true},            // a Wayland app_id
      {"", "org.kde.konsole", true},
      {"x", "MY-TERM", true},
      {"xterm", "XTerm", false},  // Ctrl+Shift+V does not paste there
      {"urxvt", "URxvt", false},
      {"dorlix", "Dorlix", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dorlix::is_terminal_window(c.instance, c.window_class, extra), c.terminal)
        << c.instance << "." << c.window_class;
  }
  EXPECT_FALSE(dorlix::is_terminal_window("ghostty", "ghostty"));
}

TEST(TerminalClasses, SettingMustBeAListOfStrings) {
  TempDir dir;
  dorlix::setup_logging(dir / "dorlix.log", false);
  using dorlix::Json;
  EXPECT_EQ(dorlix::extra_terminal_classes(Json::parse(R"(["foot", "Ghostty"])")),
            (std::vector<std::string>{"foot", "Ghostty"}));
  EXPECT_TRUE(dorlix::extra_terminal_classes(Json()).empty());
  for (const char* bad : {R"("foot")", R"(["foot", 3])", R"({"foot": true})", "42"}) {
    EXPECT_TRUE(dorlix::extra_terminal_classes(Json::parse(bad)).empty()) << bad;
  }
  dorlix::flush_logs();
  const std::string log = read_file(dir / "dorlix.log");
  // Absent is no mistake; each of the four bad values is.
  std::size_t warnings = 0;
  for (std::size_t at = log.find("paste_terminal_classes is not a list of strings"); at != std::string::npos;
       at = log.find("paste_terminal_classes is not a list of strings", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 4u) << log;
}

namespace {

// Bare windows on the shared display, with the focus and _NET_ACTIVE_WINDOW set by hand. No
// window manager may run here, or it would move the focus on its own.
class FocusLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    root = DefaultRootWindow(display);
    active_atom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  }
  void TearDown() override {
    if (!display) return;
    XDeleteProperty(display, root, active_atom);
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    for (Window w : created) XDestroyWindow(display, w);
    XCloseDisplay(display);
  }

  Window window(Window parent, const char* instance, const char* window_class, int x = 0, int y = 0) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    Window w = XCreateWindow(display, parent, x, y, 200, 200, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect, &attributes);
    if (instance) {
      XClassHint hint{const_cast<char*>(instance), const_cast<char*>(window_class)};
      XSetClassHint(display, w, &hint);
    }
    XMapRaised(display, w);
    created.push_back(w);
    return w;
  }
  void set_active(Window w) {
    XChangeProperty(display, root, active_atom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w),
                    1);
  }
  void focus(Window w) {
    XSync(display, False);
    XSetInputFocus(display, w, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
  }
  std::optional<dorlix::WindowClass> lookup() {
    // A connection of its own, as the sender has.
    Display* other = XOpenDisplay(nullptr);
    auto found = dorlix::focused_window_class(other);
    XCloseDisplay(other);
    return found;
  }

  Display* display = nullptr;
  Window root = None;
  Atom active_atom = None;
  std::vector<Window> created;
};

}  // namespace

TEST_F(FocusLookup, FocusWindowOrNearestAncestorWithAClass) {
  Window term = window(root, "st-256color", "st-256color", 100, 100);
  Window inner = window(term, nullptr, nullptr);
  Window innermost = window(inner, nullptr, nullptr);
  for (Window w : {term, inner, innermost}) {
    focus(w);
    auto found = lookup();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->instance, "st-256color");
    EXPECT_EQ(found->window_class, "st-256color");
  }
}

TEST_F(FocusLookup, NoClassFallsBackToTheActiveWindow) {
  Window editor = window(root, "gedit", "Gedit", 400, 100);
  Window bare = window(root, nullptr, nullptr, 700, 100);
  for (Window w : {bare, root}) {
    XDeleteProperty(display, root, active_atom);
    focus(w);
    EXPECT_FALSE(lookup()) << "no active window named";
    set_active(editor);
    focus(w);
    auto found = lookup();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->window_class, "Gedit");
  }
  focus(None);
  auto found = lookup();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->window_class, "Gedit");
}

TEST_F(FocusLookup, PointerRootLooksBelowThePointer) {
  Window term = window(root, "kitty", "kitty", 900, 500);
  window(term, nullptr, nullptr);
  XWarpPointer(display, None, root, 0, 0, 0, 0, 950, 550);
  focus(PointerRoot);
  auto found = lookup();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->instance, "kitty");
}

TEST_F(FocusLookup, ActiveWindowThatIsGoneGivesNothingAndNoCrash) {
  Window gone = window(root, "konsole", "konsole");
  XDestroyWindow(display, gone);
  created.pop_back();
  set_active(gone);
  focus(root);
  EXPECT_FALSE(lookup());
}

namespace {

// A real terminal (st), running a shell line that writes what it reads to out.txt. No window
// manager: one that leaves its properties on the shared root makes later Qt windows wait for it.
class TerminalPaste : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    if (QStandardPaths::findExecutable("st").isEmpty()) GTEST_SKIP() << "needs st (package stterm)";
  }
  void TearDown() override {
    for (QProcess* p : {&terminal}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(3000)) p->kill();
      p->waitForFinished(1000);
    }
  }

  // Starts the terminal and gives it the focus; its X window id, or 0.
  unsigned long start_terminal() {
    terminal.setWorkingDirectory(QString::fromStdString(dir.path().string()));
    terminal.start("st", {"-e", "sh", "-c", "IFS= read -r line; printf %s \"$line\" > out.txt"});
    if (!terminal.waitForStarted(3000)) return 0;
    QString id;
    wait_until([&] {
      QProcess search;
      search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(terminal.processId())});
      search.waitForFinished(3000);
      id = QString::fromUtf8(search.readAllStandardOutput()).split('\n').first().trimmed();
      return !id.isEmpty();
    });
    if (id.isEmpty()) return 0;
    QProcess::execute("xdotool", {"windowfocus", "--sync", id});
    return id.toULong();
  }

  TempDir dir;
  QProcess terminal;
};

}  // namespace

// Ctrl+V in a terminal inserts the next character literally: nothing is pasted and the Enter
// after it is swallowed. The same paste with the Ukrainian group locked must still arrive.
TEST_F(TerminalPaste, DictationReachesTheShellAndIsSubmitted) {
  for (const char* layout : {"us", "us,ua"}) {
    SCOPED_TRACE(layout);
    std::filesystem::remove(dir / "out.txt");
    KeyboardGroups groups(layout);
    ASSERT_TRUE(groups.layout_set());
    ASSERT_NE(start_terminal(), 0u) << "st did not show a window";
    const int group = std::string(layout) == "us" ? 0 : 1;
    const std::optional<int> locked = groups.lock(group);
    ASSERT_TRUE(locked);
    EXPECT_EQ(*locked, group);

    const std::string text = "echo Привіт, термінале";
    auto sender = dorlix::make_system_key_sender();
    run_on_worker([&] {
      dorlix::set_clipboard_text(text);
      sender->send_ctrl_v();
      // The terminal fetches the clipboard before it reads on; the cycle waits as long.
      std::this_thread::sleep_for(std::chrono::milliseconds(dorlix::DEFAULT_CONFIG["paste_delay_after_ms"].get<int>()));
      sender->send_submit("enter");
    });
    const bool written = wait_until([&] { return std::filesystem::exists(dir / "out.txt"); }, 5000);
    groups.restore();

    ASSERT_TRUE(written) << "the shell never read a line";
    EXPECT_TRUE(wait_until([&] { return read_file(dir / "out.txt") == text; }, 2000)) << read_file(dir / "out.txt");
    terminal.waitForFinished(3000);
  }
}
