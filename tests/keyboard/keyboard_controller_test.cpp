/*
 * Drives the keyboard controller through a fake system listener and a fake host, covering
 * installation, the console banner, hold-to-talk and the watchdog. Rig wires the parts together:
 * the controller asks FakeSystem's factory for a listener, start() hands its callback back to the
 * test, and keys pressed there travel through the controller to the machine. Results are read from
 * the host's call log, the shared flags, captured log text and the listener's start count. Most
 * tests call watchdog passes by hand, while the hold-to-talk test relies on the real coordinator
 * thread and the wall clock.
 */
#include "keyboard/keyboard_controller.h"

#include "core/errors.h"
#include "fake_keyboard_host.h"
#include "text/log_capture.h"

#include <gtest/gtest.h>

#include <map>

#include <chrono>
#include <thread>

#include <sstream>

namespace dorlix {
namespace {

using test::FakeKeyboardHost;
using test::LogCapture;

// The system's listener as the controller sees it: the test presses keys through `press`.
struct FakeSystem {
  int starts = 0;
  bool refuse = false;
  bool refresh = true;  // false: a back-end that cannot die silently (portal, compositor binds)
  // Set by a listener's start() and emptied by its stop(), so key() may be called only while a
  // listener is live.
  PlatformKeyListener::Callback on_key;
  HotkeyBindings bindings;
  std::vector<bool> recording;

  void key(const std::string& listener_key, KeyAction action) { on_key(ListenerKey{listener_key, "", 0, {}}, action); }

  // The returned lambda keeps a pointer to this object, so FakeSystem must outlive the controller
  // holding the factory.
  HotkeyListener::PlatformFactory factory() {
    return [this](PlatformKeyListener::Callback on_key, std::function<void(const std::string&)>) {
      struct Listener : PlatformKeyListener {
        Listener(FakeSystem& system, Callback callback) : system(system), callback(std::move(callback)) {}
        void start() override {
          // Throwing before the counter moves means starts counts successful starts only.
          if (system.refuse) throw std::runtime_error("cannot open X display :99");
          ++system.starts;
          system.on_key = callback;
          live = true;
        }
        void stop() override {
          // Only a live listener clears the callback. A repeated stop() on an old one must not
          // wipe out what its replacement has already registered.
          if (live) system.on_key = nullptr;
          live = false;
        }
        bool running() const override { return live; }
        void set_bindings(const HotkeyBindings& b) override { system.bindings = b; }
        // Keeps every change in order, so a test can check the sequence and not just the last
        // state.
        void set_recording(bool r) override { system.recording.push_back(r); }
        bool refresh_periodically() const override { return system.refresh; }
        FakeSystem& system;
        Callback callback;
        bool live = false;
      };
      return std::make_unique<Listener>(*this, std::move(on_key));
    };
  }
};

// Complete settings for the controller, with extra values overriding them. The watchdog test
// depends on max_seconds being 300.
Json settings(Json extra = Json::object()) {
  Json s = {{"hotkey", "f8"},         {"toggle_hotkey", "right ctrl"},
            {"cancel_hotkey", "esc"}, {"meeting_hotkey", ""},
            {"language", ""},         {"cleanup", false},
            {"auto_paste", true},     {"auto_submit", false},
            {"max_seconds", 300}};
  for (auto& [key, value] : extra.items()) s[key] = value;
  return s;
}

struct Rig {
  explicit Rig(Json s, bool real_clock = false)
      : cfg(std::move(s)), host(flags, real_clock), keyboard(cfg, host, flags, system.factory()) {}
  std::vector<std::string> install() {
    // The banner goes to standard output, so it is captured and split into lines. If
    // install_hotkey() throws, the capture is left open and the caller has to close it.
    testing::internal::CaptureStdout();
    keyboard.install_hotkey("/data/dorlix.log", "/data/config.json");
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }
  // Declaration order matters: the host refers to flags, and the controller is built from all the
  // others, so keyboard comes last and is destroyed first.
  Config cfg;
  RecordingFlags flags;
  FakeSystem system;
  FakeKeyboardHost host;
  KeyboardController keyboard;
};

TEST(InstallHotkey, NoDictateKeyEndsStartUp) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Невалідний hotkey: ''"}, {"+", "Невалідний hotkey: '+'"}, {" + +", "Невалідний hotkey: ' + +'"}};
  for (const auto& [hotkey, message] : cases) {
    Rig rig(settings({{"hotkey", hotkey}}));
    try {
      rig.install();
      ADD_FAILURE() << "no error for '" << hotkey << "'";
    } catch (const UserError& e) {
      // The exception skipped the matching call in install(). GoogleTest allows a single stdout
      // capture at a time, so this one must be closed before the next row starts another.
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(e.what(), message);
      EXPECT_EQ(rig.system.starts, 0) << "no listener without a dictate key";
    }
  }
}

TEST(InstallHotkey, BindingsEqualToDictateAreSwitchedOff) {
  LogCapture log(LOG_KBD);
  // The three spellings differ as text but all parse to {"right alt"}, so the comparison has to be
  // made on parsed keys.
  Rig rig(settings(
      {{"hotkey", "right alt"}, {"toggle_hotkey", "ralt"}, {"cancel_hotkey", "Alt Gr"}, {"meeting_hotkey", "f9"}}));
  rig.install();
  EXPECT_TRUE(log.contains("toggle збігається з hotkey — вимикаю його"));
  EXPECT_TRUE(log.contains("cancel збігається з hotkey — вимикаю його"));
  const auto& bindings = rig.keyboard.machine().bindings();
  // Dictate and meeting remain; the two duplicates are removed from the bindings, not merely
  // ignored.
  EXPECT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings.at("dictate"), std::set<std::string>{"right alt"});
  EXPECT_EQ(bindings.at("meeting"), std::set<std::string>{"f9"});
  EXPECT_TRUE(log.contains("bindings installed: {'dictate': ['right alt'], 'meeting': ['f9']}"));
}

TEST(InstallHotkey, UnknownKeyIsInstalledWithAWarning) {
  LogCapture log(LOG_KBD);
  // An unrecognised name costs a warning and nothing more: the binding is still installed under
  // that name.
  Rig rig(settings({{"hotkey", "f13"}}));
  rig.install();
  EXPECT_TRUE(log.contains("невідома клавіша 'f13'"));
  EXPECT_EQ(rig.keyboard.machine().bindings().at("dictate"), std::set<std::string>{"f13"});
}

TEST(InstallHotkey, ConsoleBanner) {
  Rig rig(settings({{"toggle_hotkey", ""}, {"meeting_hotkey", "ctrl+f9"}, {"language", "uk"}, {"cleanup", true}}));
  const std::string rule(56, '=');
  // An empty toggle key keeps its line and shows a dash, whereas an empty meeting key removes its
  // line, as the second rig below checks.
  EXPECT_EQ(rig.install(), (std::vector<std::string>{
                               rule,
                               "  Dorlix — голосове диктування",
                               "  [F8]  затисни і говори (як завжди)",
                               "  [—]  тап — старт, тап — стоп (без утримання)",
                               "  [ESC]  скасувати поточний запис",
                               "  [CTRL+F9]  зустріч: старт/стоп",
                               "  Мова: uk | Cleanup: так | Auto-paste: так | Auto-submit: ні",
                               "  Лог: /data/dorlix.log",
                               "  Налаштування: /data/config.json",
                               "  Вихід: іконка в треї -> Вийти, або закрий процес.",
                               rule,
                           }));
  Rig plain(settings());
  const auto lines = plain.install();
  EXPECT_EQ(lines[3], "  [RIGHT CTRL]  тап — старт, тап — стоп (без утримання)");
  // Without the meeting line the language line moves up from index 6 to 5, and the total drops
  // from 11 lines to 10.
  EXPECT_EQ(lines[5], "  Мова: авто | Cleanup: ні | Auto-paste: так | Auto-submit: ні");
  EXPECT_EQ(lines.size(), 10u) << "no meeting line without a meeting key";
}

// Through the listener and the real coordinator thread, with the wall clock: X11 auto-repeat (up
// and down again at once) is no release, and a real release comes only after its 0.05 s grace.
TEST(InstallHotkey, HoldToTalkThroughListenerAndCoordinator) {
  Rig rig(settings(), /*real_clock=*/true);
  rig.install();
  rig.system.key("f8", KeyAction::down);
  // The coordinator handles the press on its own thread, so the test must see the recording start
  // before it asks for the release event.
  ASSERT_TRUE(rig.host.wait_for_call("record record-cycle"));
  auto release = rig.flags.release_event();
  ASSERT_TRUE(release);
  // Five rounds of 20 ms take at least 0.1 s, twice the grace. A release timer that survived the
  // following "down" would fire within the loop.
  for (int i = 0; i < 5; ++i) {
    rig.system.key("f8", KeyAction::up);
    rig.system.key("f8", KeyAction::down);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(release->wait_for(0.2)) << "auto-repeat ended the recording";

  // Taken before the key goes up, so the measured wait includes the whole grace; the bound of
  // 0.045 leaves a little room for timer differences.
  const auto let_go = std::chrono::steady_clock::now();
  rig.system.key("f8", KeyAction::up);
  ASSERT_TRUE(release->wait_for(2.0));
  const double waited_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - let_go).count();
  EXPECT_GE(waited_s, 0.045) << "released before the grace";
  int recordings = 0;
  for (const auto& call : rig.host.take_calls()) recordings += call.find("record ") != std::string::npos;
  EXPECT_EQ(recordings, 1) << "a repeated key-down started another recording";
}

TEST(InstallHotkey, RefusedListenerIsRetriedByWatchdog) {
  LogCapture log(LOG_KBD);
  Rig rig(settings());
  // Set before install(), so the very first start throws. Installation must still return normally
  // and leave the retry to the watchdog.
  rig.system.refuse = true;
  rig.install();
  EXPECT_TRUE(log.contains("keyboard hook failed to start"));
  EXPECT_FALSE(rig.keyboard.listener_running());
  rig.keyboard.watchdog_pass(3);
  EXPECT_TRUE(log.contains("hook reinstall failed"));
  rig.system.refuse = false;
  // Reinstalling is tied to every third pass, so 6 is the next chance after the failed attempt on
  // pass 3.
  rig.keyboard.watchdog_pass(6);
  EXPECT_TRUE(rig.keyboard.listener_running());
  EXPECT_TRUE(log.contains("heartbeat mic_busy=False held=[] binding=None mtg=False lock=False rec_started=None"));
}

TEST(Watchdog, ReinstallsOnlyWhenIdleEveryThirdPass) {
  struct Case {
    const char* name;
    int pass;
    bool hold_key;
    bool lock_mode;
    bool busy;
    bool reinstalled;
  };
  // The last three rows use passes 3, 6 and 9, which would reinstall when idle, so only the named
  // condition can hold them back.
  const Case cases[] = {
      {"idle third pass", 3, false, false, false, true}, {"idle other pass", 4, false, false, false, false},
      {"binding held", 3, true, false, false, false},    {"hands-free", 6, false, true, false, false},
      {"microphone busy", 9, false, false, true, false},
  };
  for (const Case& c : cases) {
    Rig rig(settings());
    rig.install();
    if (c.hold_key) rig.system.key("f8", KeyAction::down);
    rig.flags._lock_mode = c.lock_mode;
    rig.host.busy = c.busy;
    rig.keyboard.watchdog_pass(c.pass);
    // install() accounts for the first start, and a reinstall makes it two.
    EXPECT_EQ(rig.system.starts, c.reinstalled ? 2 : 1) << c.name;
    EXPECT_TRUE(rig.keyboard.listener_running()) << c.name;
  }
}

// Back-ends that bind keys by name learn the bindings, bind Esc only while a recording runs, and
// report keys by name; the watchdog leaves them alone while they run.
TEST(NamedBackEnds, LearnBindingsFollowRecordingAndAreNotReplacedWhileAlive) {
  Rig rig(settings({{"meeting_hotkey", "ctrl+f9"}}));
  rig.system.refresh = false;
  // Connects the flags to the controller, which passes each change on to the listener. The lambda
  // refers to rig, so it must not be called after rig is gone.
  rig.flags.on_recording_changed = [&rig](bool recording) { rig.keyboard.set_recording(recording); };
  rig.install();
  // Collected into a map so the check does not depend on the order in which the bindings were
  // handed over.
  std::map<std::string, std::set<std::string>> seen;
  for (const auto& binding : rig.system.bindings) seen[binding.name] = binding.keys;
  EXPECT_EQ(seen,
            (std::map<std::string, std::set<std::string>>{
                {"dictate", {"f8"}}, {"toggle", {"right ctrl"}}, {"cancel", {"esc"}}, {"meeting", {"ctrl", "f9"}}}));

  // Esc while idle reaches the filter and starts nothing, so no coordinator thread races the test.
  rig.system.on_key(ListenerKey{"", "", 0, {}, "esc"}, KeyAction::down);
  // The fifth field carries a ready key name, which is used although the other fields are empty.
  EXPECT_EQ(rig.keyboard.machine().held_keys(), std::set<std::string>{"esc"}) << "a key reported by name";
  rig.system.on_key(ListenerKey{"", "", 0, {}, "esc"}, KeyAction::up);

  rig.flags.recording_started(1.0);
  rig.flags.recording_ended();
  EXPECT_EQ(rig.system.recording, (std::vector<bool>{true, false}));

  // An idle third pass would replace an ordinary listener; here refresh_periodically() returns
  // false and the live one stays.
  rig.keyboard.watchdog_pass(3);
  EXPECT_EQ(rig.system.starts, 1) << "a live portal or compositor bind is not re-made every 30 s";
  rig.keyboard.machine().forget_held_keys();
  rig.system.refuse = false;
  // A direct request does not consult refresh_periodically(), hence the second start.
  rig.keyboard._reinstall_hook();  // the tray's button still replaces it
  EXPECT_EQ(rig.system.starts, 2);
}

TEST(Watchdog, ResetsRecordingStuckPastLimit) {
  struct Case {
    double elapsed_s;
    bool cleanup_throws;
    bool reset;
  };
  // The limit is 330 s, 30 above the max_seconds in settings(). The rows try one second past it,
  // one second short of it, and a case where stopping the recorder throws.
  for (const Case& c : {Case{331, false, true}, Case{329, false, false}, Case{400, true, true}}) {
    LogCapture log(LOG_KBD);
    Rig rig(settings());
    rig.install();
    rig.host.busy = true;
    rig.host.cleanup_throws = c.cleanup_throws;
    auto release = rig.flags.new_release_event();
    // The start is placed in the past instead of moving the clock: 1000 - 331 gives 669, still
    // distinct from the 0.0 that means no recording.
    rig.flags._record_started_at = rig.host.now() - c.elapsed_s;
    // Pass 1 is not a third pass, which shows that the stuck check does not wait for the reinstall
    // rhythm.
    rig.keyboard.watchdog_pass(1);
    EXPECT_EQ(release->is_set(), c.reset) << c.elapsed_s;
    // The host counts the stop before it throws, so the 400 s row also expects 1. A failed cleanup
    // must not prevent the flags and the release event from being reset.
    EXPECT_EQ(rig.host.recorder_stops, c.reset ? 1 : 0) << c.elapsed_s;
    EXPECT_EQ(rig.flags._record_started_at.load() == 0.0, c.reset) << c.elapsed_s;
    if (c.reset) {
      EXPECT_TRUE(log.contains("WATCHDOG: запис застряг на " + std::to_string(int(c.elapsed_s)) + "с (limit 330с)"));
    }
    EXPECT_EQ(log.contains("watchdog recorder cleanup failed"), c.cleanup_throws) << c.elapsed_s;
  }
}

}  // namespace
}  // namespace dorlix
