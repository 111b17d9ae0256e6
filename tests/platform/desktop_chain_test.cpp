/*
 * Checks how a desktop session is classified, how chains of key, hotkey and clipboard back-ends
 * pick one that works, and how the result is put into words for the user. Each chain test builds
 * fakes with a fixed outcome, hands them to the real chain and then compares what the fakes
 * recorded with the expected attempts. Raw pointers or a log owned by the test keep those records
 * readable after the chain has taken ownership of the fakes. The clipboard chain is installed
 * globally rather than returned, so its test has to uninstall it before ending.
 */
#include "platform/clipboard.h"
#include "platform/desktop_backends.h"
#include "platform/desktop_session.h"
#include "platform/key_sender.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace dorlix {
namespace {

// --- session detection -------------------------------------------------------------------

struct SessionCase {
  const char* name;
  // Filled by position; the rows put the session type first, then the Wayland display, X display,
  // desktop name, sway socket and Hyprland signature, and leave the last entry empty.
  SessionEnv env;
  // Stands in for the result of a Wayland connection attempt, so a row can contradict its own
  // environment.
  bool wayland_answered;
  SessionType type;
  const char* desktop;
  bool xwayland;
};

TEST(DesktopSession, TheProbesDecideAndTheEnvironmentNamesTheDesktop) {
  // The expected xwayland flag needs both a Wayland answer and an X display: sway with ":1" gives
  // true, kde with an empty display gives false, and plain X11 on ":0" gives false too. In the
  // stale row the type says wayland, but nobody answered and ":0" is set, so x11 is expected.
  const SessionCase cases[] = {
      {"plain X11", {"x11", "", ":0", "XFCE", "", "", ""}, false, SessionType::x11, "xfce", false},
      {"stale wayland type, nobody answers, X works",
       {"wayland", "wayland-0", ":0", "GNOME", "", "", ""},
       false,
       SessionType::x11,
       "gnome",
       false},
      {"sway with XWayland",
       {"wayland", "wayland-1", ":1", "sway", "/run/user/1/sway.sock", "", ""},
       true,
       SessionType::wayland,
       "sway",
       true},
      {"sway socket names the desktop",
       {"", "wayland-1", "", "", "/run/user/1/sway.sock", "", ""},
       true,
       SessionType::wayland,
       "sway",
       false},
      {"hyprland",
       {"wayland", "wayland-1", ":1", "Hyprland", "", "abc_123", ""},
       true,
       SessionType::wayland,
       "hyprland",
       true},
      {"ubuntu's list",
       {"wayland", "wayland-0", ":0", "ubuntu:GNOME", "", "", ""},
       true,
       SessionType::wayland,
       "gnome",
       true},
      {"kde", {"wayland", "wayland-0", "", "KDE", "", "", ""}, true, SessionType::wayland, "kde", false},
      {"nothing at all", {"tty", "", "", "", "", "", ""}, false, SessionType::none, "", false},
  };
  for (const auto& c : cases) {
    // The same wl_seat global goes in for every row, X11 and none included, so the has_global
    // check below also proves that globals count only in a Wayland session.
    const DesktopSession session = classify_session(c.env, {}, {{"wl_seat", 7}}, c.wayland_answered);
    EXPECT_EQ(session.type, c.type) << c.name;
    EXPECT_EQ(session.desktop, c.desktop) << c.name;
    EXPECT_EQ(session.xwayland, c.xwayland) << c.name;
    EXPECT_EQ(session.has_global("wl_seat"), c.type == SessionType::wayland) << c.name;
  }
}

TEST(DesktopSession, DescribeNamesPortalsAndOurGlobals) {
  PortalVersions portals;
  portals.global_shortcuts = 1;
  const auto session = classify_session({"wayland", "wayland-1", ":1", "KDE", "", "", ""}, portals,
                                        {{"zwlr_data_control_manager_v1", 2}, {"wl_compositor", 5}}, true);
  const std::string line = session.describe();
  EXPECT_NE(line.find("wayland (kde) + XWayland"), std::string::npos) << line;
  // Only global_shortcuts was set above, so a portal version left at its default must still be
  // printed, as v0.
  EXPECT_NE(line.find("GlobalShortcuts v1, RemoteDesktop v0"), std::string::npos) << line;
  EXPECT_NE(line.find("zwlr_data_control_manager_v1"), std::string::npos) << line;
  // This global was passed in as well; its absence shows that the line lists a selection and not
  // everything the compositor offers.
  EXPECT_EQ(line.find("wl_compositor"), std::string::npos) << line;
}

// --- key sender chain ----------------------------------------------------------------------

struct FakeKeys : KeyBackend {
  FakeKeys(std::string name, bool works, bool reaches_xwayland_only = false)
      : name_(std::move(name)), works(works), xwayland_only(reaches_xwayland_only) {}
  std::string name() const override { return name_; }
  // An unknown focus counts as unreachable for an XWayland-only back-end, because nothing shows
  // that the window is an X one.
  bool reaches(const std::optional<FocusedApp>& focused) override {
    return !xwayland_only || (focused && focused->xwayland);
  }
  bool send(KeyChord chord) override {
    // Recorded before the outcome is returned, so failed attempts are counted as well.
    sent.push_back(chord);
    return works;
  }
  void prepare() override { ++prepared; }
  std::string name_;
  bool works;
  bool xwayland_only;
  std::vector<KeyChord> sent;
  int prepared = 0;
};

// The sender owns the three fakes; the raw pointers only observe them and are valid while the
// sender lives. Both callbacks capture this, so a Chain must stay where it was built and not be
// moved.
struct Chain {
  FakeKeys* xtest;
  FakeKeys* virtual_keyboard;
  FakeKeys* portal;
  int unsent = 0;
  std::optional<FocusedApp> focused;
  std::unique_ptr<KeySender> sender;

  Chain(bool xtest_works, bool vk_works, bool portal_works) {
    auto a = std::make_unique<FakeKeys>("xtest", xtest_works, true);
    auto b = std::make_unique<FakeKeys>("vk", vk_works);
    auto c = std::make_unique<FakeKeys>("portal", portal_works);
    // The pointers have to be taken before the moves below empty a, b and c.
    xtest = a.get();
    virtual_keyboard = b.get();
    portal = c.get();
    std::vector<std::unique_ptr<KeyBackend>> list;
    list.push_back(std::move(a));
    list.push_back(std::move(b));
    list.push_back(std::move(c));
    // The focus callback reads the field at the time of the call, which lets a test set focused
    // after construction. "my-term" is the extra terminal name that the paste test relies on.
    sender = make_chain_key_sender(
        std::move(list), [this] { return focused; }, {"my-term"}, [this] { ++unsent; });
  }
};

TEST(ChainKeySender, FallsThroughToTheFirstBackEndThatSends) {
  struct Case {
    const char* name;
    bool xtest, vk, portal;
    std::optional<FocusedApp> focused;
    size_t xtest_calls, vk_calls, portal_calls;
    int unsent;
  };
  const FocusedApp native{"org.gnome.TextEditor", "", false};
  const FocusedApp x_window{"Gedit", "gedit", true};
  // The counts also prove the order. With focus unknown, XTest would succeed if tried first and
  // the others would stay at 0; the expected 1, 1, 1 is possible only if it comes after both of
  // them have failed.
  const Case cases[] = {
      {"native window: XTest skipped, virtual keyboard sends", true, true, true, native, 0, 1, 0, 0},
      {"virtual keyboard fails: portal sends", true, false, true, native, 0, 1, 1, 0},
      {"XWayland window: XTest sends", true, true, true, x_window, 1, 0, 0, 0},
      {"XWayland window, XTest fails: virtual keyboard sends", false, true, true, x_window, 1, 1, 0, 0},
      {"focus unknown and only XTest works: it is still tried last", true, false, false, std::nullopt, 1, 1, 1, 0},
      {"nothing sends: every back-end was tried, and the user is told", false, false, false, native, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    Chain chain(c.xtest, c.vk, c.portal);
    chain.focused = c.focused;
    chain.sender->send_ctrl_v();
    EXPECT_EQ(chain.xtest->sent.size(), c.xtest_calls) << c.name;
    EXPECT_EQ(chain.virtual_keyboard->sent.size(), c.vk_calls) << c.name;
    EXPECT_EQ(chain.portal->sent.size(), c.portal_calls) << c.name;
    EXPECT_EQ(chain.unsent, c.unsent) << c.name;
  }
}

TEST(ChainKeySender, TerminalsGetCtrlShiftVAndSubmitFollowsTheSetting) {
  struct Case {
    const char* name;
    std::optional<FocusedApp> focused;
    KeyChord paste;
  };
  const Case cases[] = {
      {"foot by app_id", FocusedApp{"foot", "", false}, KeyChord::ctrl_shift_v},
      {"kitty in any case", FocusedApp{"Kitty", "", false}, KeyChord::ctrl_shift_v},
      {"a terminal the user named", FocusedApp{"my-term", "", false}, KeyChord::ctrl_shift_v},
      {"an editor", FocusedApp{"org.gnome.TextEditor", "", false}, KeyChord::ctrl_v},
      {"focus unknown", std::nullopt, KeyChord::ctrl_v},
  };
  for (const auto& c : cases) {
    // XTest does not reach these native or unknown windows, so the virtual keyboard is the first
    // candidate and takes exactly one chord.
    Chain chain(false, true, false);
    chain.focused = c.focused;
    chain.sender->send_ctrl_v();
    // Must be an ASSERT, since the next line indexes the vector.
    ASSERT_EQ(chain.virtual_keyboard->sent.size(), 1u) << c.name;
    EXPECT_EQ(chain.virtual_keyboard->sent[0], c.paste) << c.name;
  }
  Chain chain(false, true, false);
  chain.sender->send_submit("Ctrl+Enter");
  // The two settings cover both outcomes: "Ctrl+Enter" is matched despite its capitals, while
  // "shift+enter" ends up as a plain enter.
  chain.sender->send_submit("shift+enter");
  chain.sender->prepare();
  EXPECT_EQ(chain.virtual_keyboard->sent, (std::vector<KeyChord>{KeyChord::ctrl_enter, KeyChord::enter}));
  EXPECT_EQ(chain.unsent, 0) << "a failed submit is not a failed paste";
  // The portal was never asked to send here, so the count can come only from prepare() being
  // passed on to the whole chain.
  EXPECT_EQ(chain.portal->prepared, 1) << "every back-end may open early";
}

// --- hotkey chain --------------------------------------------------------------------------

struct FakeListener : PlatformKeyListener {
  FakeListener(std::string name, bool refuse, std::vector<std::string>& log)
      : name(std::move(name)), refuse(refuse), log(log) {}
  void start() override {
    // Throws before anything is logged, so a refused candidate leaves no trace in the log.
    if (refuse) throw std::runtime_error(name + " refused");
    // Logging the number of bindings shows whether they had arrived by the time of the start.
    log.push_back("start " + name + " with " + std::to_string(bindings.size()) + " bindings");
    live = true;
  }
  void stop() override {
    // Logged only while live, so stopping a listener that never started, or stopping twice, adds
    // no line.
    if (live) log.push_back("stop " + name);
    live = false;
  }
  bool running() const override { return live; }
  void set_bindings(const HotkeyBindings& b) override { bindings = b; }
  void set_recording(bool recording) override { log.push_back(name + (recording ? " recording" : " idle")); }
  std::string backend_name() const override { return name; }
  bool refresh_periodically() const override { return false; }
  std::string name;
  bool refuse;
  std::vector<std::string>& log;
  HotkeyBindings bindings;
  bool live = false;
};

TEST(ChainKeyListener, StartsTheFirstCandidateThatStartsAndSaysWhichOne) {
  std::vector<std::string> log;
  std::vector<std::string> chosen;
  // The inner lambda copies name and refuse because the factory is called after this function has
  // returned; log is taken by reference and must outlive every listener made from it.
  auto candidate = [&log](const std::string& name, bool refuse) {
    return HotkeyCandidate{
        name, [&log, name, refuse](PlatformKeyListener::Callback, std::function<void(const std::string&)>) {
          return std::unique_ptr<PlatformKeyListener>(new FakeListener(name, refuse, log));
        }};
  };
  auto listener =
      make_chain_key_listener({candidate("portal", true), candidate("sway", false), candidate("x11", false)}, {}, {},
                              [&chosen](const std::string& name) { chosen.push_back(name); });
  // Set before any candidate is running, so the chain has to hand the bindings to whichever
  // listener it starts; "with 2 bindings" in the log confirms it.
  listener->set_bindings({{"dictate", {"f8"}}, {"cancel", {"esc"}}});
  listener->start();
  listener->set_recording(true);
  EXPECT_EQ(listener->backend_name(), "sway");
  EXPECT_FALSE(listener->refresh_periodically());
  listener->stop();
  // The exact comparison also shows that x11 was never started once sway had succeeded.
  EXPECT_EQ(log, (std::vector<std::string>{"start sway with 2 bindings", "sway recording", "stop sway"}));
  EXPECT_EQ(chosen, (std::vector<std::string>{"sway"}));

  // With its only candidate refusing, the chain must throw instead of pretending to run. The
  // chosen vector still holds "sway" from above, so an empty last entry proves that a new report
  // was made.
  auto none = make_chain_key_listener({candidate("portal", true)}, {}, {},
                                      [&chosen](const std::string& name) { chosen.push_back(name); });
  EXPECT_THROW(none->start(), std::runtime_error);
  EXPECT_EQ(chosen.back(), "") << "an empty choice is reported too, so the settings row says none";
  EXPECT_FALSE(none->running());
}

// --- clipboard chain -----------------------------------------------------------------------

struct FakeClipboard : ClipboardBackend {
  FakeClipboard(std::string name, bool works, std::vector<std::string>& log)
      : name_(std::move(name)), works(works), log(log) {}
  std::string name() const override { return name_; }
  bool set_text(const std::string& text, bool primary_too) override {
    // The entry is written even when the write is set to fail, which makes the fall-through from
    // one back-end to the next visible.
    log.push_back(name_ + ":" + text + (primary_too ? "+primary" : ""));
    return works;
  }
  std::string name_;
  bool works;
  std::vector<std::string>& log;
};

TEST(ClipboardChain, TriesBackEndsInOrderAndReportsAFailureAsAFailure) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<ClipboardBackend>> list;
  list.push_back(std::make_unique<FakeClipboard>("data-control", false, log));
  list.push_back(std::make_unique<FakeClipboard>("xwayland", true, log));
  // The true flag asks for the primary selection too, which shows up as "+primary" on both
  // attempts.
  install_clipboard_backends(std::move(list), true);
  EXPECT_TRUE(set_clipboard_text("привіт"));
  EXPECT_EQ(log, (std::vector<std::string>{"data-control:привіт+primary", "xwayland:привіт+primary"}));

  std::vector<std::unique_ptr<ClipboardBackend>> broken;
  broken.push_back(std::make_unique<FakeClipboard>("data-control", false, log));
  // Installing again replaces the earlier list; otherwise the working xwayland fake would accept
  // the text and the next check would fail.
  install_clipboard_backends(std::move(broken));
  EXPECT_FALSE(set_clipboard_text("x")) << "a write nobody took must not count as done";
  // The installed fake refers to the local log, so it has to be dropped before the log goes out of
  // scope.
  install_clipboard_backends({});
}

// --- the settings row ----------------------------------------------------------------------

TEST(DesktopSummary, NamesTheChoiceAndAdvisesWhenKeysAreMissing) {
  DesktopChoice choice;
  choice.session = classify_session({"wayland", "wayland-1", ":1", "sway", "/s", "", ""}, {}, {}, true);
  choice.hotkeys = "sway-ipc";
  choice.paste = {"xtest", "wayland-virtual-keyboard"};
  choice.clipboard = {"wlr-data-control", "x11-clipboard"};
  auto summary = summarize_desktop(choice);
  EXPECT_EQ(summary.line,
            "Wayland + XWayland (sway) · клавіші: sway-ipc · вставка: xtest → wayland-virtual-keyboard · буфер: "
            "wlr-data-control → x11-clipboard");
  EXPECT_EQ(summary.advice, "");

  // The same choice is reused with one thing changed at a time: KDE on Wayland without hotkeys
  // must show the Ukrainian word for "none" and advise on the setting for legacy X11 app support.
  choice.session = classify_session({"wayland", "wayland-0", ":0", "KDE", "", "", ""}, {}, {}, true);
  choice.hotkeys = "";
  summary = summarize_desktop(choice);
  EXPECT_NE(summary.line.find("клавіші: немає"), std::string::npos) << summary.line;
  EXPECT_NE(summary.advice.find("Підтримка застарілих програм X11"), std::string::npos) << summary.advice;

  choice.session = classify_session({"x11", "", ":0", "XFCE", "", "", ""}, {}, {}, false);
  choice.hotkeys = "x11-xinput2";
  EXPECT_EQ(summarize_desktop(choice).advice, "") << "X11 needs no advice";
}

}  // namespace
}  // namespace dorlix
