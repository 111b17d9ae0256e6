/*
 * Runs timed key scripts through the hotkey machine and compares the host's whole call log with
 * the expected one. For each script line Driver first moves the fake clock, delivering releases
 * that fall due on the way, then applies the line, drains the machine's events and logs a newly
 * set release event. Everything happens on the test's thread, so the order and the stamps are
 * repeatable. Most behaviour is covered by rows of one table, run as a parameterized test.
 */
#include "keyboard/hotkey_machine.h"

#include "fake_keyboard_host.h"
#include "keyboard/key_names.h"

#include <gtest/gtest.h>

#include <sstream>

namespace dorlix {
namespace {

using test::FakeKeyboardHost;

// Runs the filter and the coordinator on the test's thread with the fake clock, exactly as the
// coordinator thread would: a pending release is delivered at its deadline when no key event
// came before it.
class Driver {
 public:
  // The same flags_ object goes to the host and the machine, which is how the end of a capture in
  // the host becomes visible to the machine.
  explicit Driver(const Json& settings) : cfg_(settings), host_(flags_), machine_(cfg_, host_, flags_) {
    std::vector<HotkeyMachine::Binding> bindings;
    for (const auto& [name, key] : {std::pair{"dictate", "hotkey"},
                                    {"toggle", "toggle_hotkey"},
                                    {"cancel", "cancel_hotkey"},
                                    {"meeting", "meeting_hotkey"}}) {
      // A missing or empty setting adds no binding at all, which is how the default meeting key
      // stays off in these tests.
      if (settings.contains(key) && settings[key] != "")
        bindings.emplace_back(name, _parse_hotkey(settings[key].get<std::string>()));
    }
    machine_.set_bindings(bindings);
  }

  // "<seconds> down|up <key name>", "<seconds> end[+<delay>]", "<seconds> run defer-lock",
  // "<seconds> meeting on|off", "<seconds> reinstall", and "<seconds> late <moved at> down|up
  // <key name>": a report that arrives at <seconds> of a key that moved at <moved at>.
  std::vector<std::string> run(const std::vector<std::string>& script) {
    double t = 0.0;
    for (const std::string& line : script) {
      std::istringstream in(line);
      std::string verb;
      in >> t >> verb;
      std::string rest;
      // The remainder is read as one piece because key names may hold spaces, as in "right ctrl".
      // For a bare "end" nothing is left and rest stays empty.
      std::getline(in >> std::ws, rest);
      // Time moves before the line is applied, so a release that was due earlier is seen before
      // the new key. With "0.80 up f8" followed by "0.90 end", the release is logged at 0.85,
      // ahead of the end.
      advance_to(t);
      double moved_at = 0;
      if (verb == "late") {
        std::istringstream late(rest);
        // The verb is read again from the remainder: "0.45 late 0.06 up f8" arrives at 0.45, then
        // gives moved_at 0.06, verb "up" and key "f8".
        late >> moved_at >> verb;
        std::getline(late >> std::ws, rest);
        // Script times count from the start while the machine works in host time, so 0.06 becomes
        // 1000.06. Ordinary lines pass 0 instead.
        moved_at += FakeKeyboardHost::T0;
      }
      if (verb == "down" || verb == "up") {
        machine_._on_keyboard_event(rest, verb == "down" ? KeyAction::down : KeyAction::up, std::nullopt, moved_at);
        // One key report can leave events queued; draining them here does the coordinator's work
        // before the next line moves the clock.
        while (auto event = machine_.take_event()) {
          machine_.coordinator_handle(*event);
          // Checked after each event, so a release is logged right behind the calls of the event
          // that caused it, such as the cancel status and beep.
          note_release();
        }
      } else if (verb == "end") {
        host_.end_capture(0.0);
      } else if (verb.rfind("end+", 0) == 0) {
        // The text after the four characters "end+" is the delay, so "end+0.1" ends the capture
        // 0.1 s from now, when the host is next polled.
        host_.end_capture(std::stod(verb.substr(4)));
      } else if (verb == "run") {
        // Runs the stored start to its finish, and its sleeps may push the clock past the time of
        // this line.
        host_.run_deferred();
      } else if (verb == "meeting") {
        host_.meeting = rest == "on";
      } else if (verb == "reinstall") {
        // Drops the machine's memory of held keys, as a replaced listener would require. In
        // KeyHeldAcrossReinstallIsForgotten the "up" at 2.00 therefore releases nothing, and the
        // press at 3.00 finds the microphone still busy.
        machine_.forget_held_keys();
      } else {
        ADD_FAILURE() << "bad script line: " << line;
      }
      // Catches a release event set by a line that queued no key event.
      note_release();
    }
    // Two more seconds let a release still in its grace after the last line reach the log.
    advance_to(t + 2.0);
    return host_.take_calls();
  }

  // Declared ahead of the host and the machine, which are built from it: members are constructed
  // in declaration order and destroyed in reverse, so the host's reference stays valid.
  RecordingFlags flags_;

 private:
  void advance_to(double t) {
    while (auto deadline = machine_.pending_release_deadline()) {
      // A deadline equal to the target time is still delivered. After "0.50 up f8" the deadline is
      // 0.55: a line at 0.52 leaves it pending, so a "down" there can withdraw it, while a line at
      // 0.60 delivers it first.
      if (*deadline - FakeKeyboardHost::T0 > t + 1e-9) break;
      // A late report's grace may have ended before it arrived: the clock never runs back.
      host_.set_time(std::max(*deadline - FakeKeyboardHost::T0, host_.time()));
      machine_.deliver_pending_release();
      note_release();
    }
    // A deferred start may already have slept beyond this line's time; the clock then stays where
    // it is.
    if (t > host_.time()) host_.set_time(t);
  }
  void note_release() {
    auto event = flags_.release_event();
    // A set event stays set, so it is remembered and logged once. Holding the shared pointer also
    // keeps the old event alive, so a new event cannot get the same address and be mistaken for
    // it.
    if (event && event->is_set() && event != reported_) {
      reported_ = event;
      host_.note("released");
    }
  }

  Config cfg_;
  FakeKeyboardHost host_;
  HotkeyMachine machine_;
  std::shared_ptr<Event> reported_;
};

// One table row; name becomes part of the test's name, and expected must match the log entry for
// entry, stamps included.
struct Case {
  const char* name;
  Json settings;  // over dictate f8, toggle right ctrl, cancel esc
  std::vector<std::string> script;
  std::vector<std::string> expected;
};

Json with(Json extra) {
  Json settings = {{"hotkey", "f8"},
                   {"toggle_hotkey", "right ctrl"},
                   {"cancel_hotkey", "esc"},
                   {"meeting_hotkey", ""},
                   {"double_tap_lock", true}};
  // An extra value replaces the default under the same key, so a row states just what differs.
  for (auto& [key, value] : extra.items()) settings[key] = value;
  return settings;
}

// Spelled as set_status() logs it: kind, text, then the auto-hide time in milliseconds.
const char* const CANCELLED = "status error × Запис скасовано 1500";
const char* const BUSY = "status error Мікрофон ще пише попередній запис... 1500";

class HotkeyMachineTable : public ::testing::TestWithParam<Case> {};

TEST_P(HotkeyMachineTable, Runs) {
  const Case& c = GetParam();
  Driver driver(c.settings);
  EXPECT_EQ(driver.run(c.script), c.expected);
}

std::vector<std::string> at(std::initializer_list<std::string> lines) { return lines; }

// A plain release shows 0.05 s after the key goes up, as in 1.00 to 1.05, while a press that stops
// a hands-free recording shows at once. Tap limits are bracketed by rows: a 0.20 s press arms a
// double tap and a 0.30 s one does not; a second press 0.30 s after the release locks, one 0.50 s
// after is a plain hold. Late rows measure by movement: reports at 0.10 and 0.45 look 0.35 s
// apart, but the key moved at 0.00 and 0.06, a tap. The deferred start gives up after 1.5 s, from
// 0.45 to 1.95.
const Case CASES[] = {
    {"KeyRepeatIsOneRecording",
     with({}),
     {"0.00 down f8", "0.50 down f8", "0.60 down f8", "1.00 up f8", "1.10 end"},
     at({"0.00 record record-cycle", "1.05 released", "1.10 end"})},
    {"RepeatAsUpDownPairsKeepsRecording",
     with({}),
     {"0.00 down f8", "0.50 up f8", "0.52 down f8", "0.80 up f8", "0.83 down f8", "1.50 up f8", "1.60 end"},
     at({"0.00 record record-cycle", "1.55 released", "1.60 end"})},
    {"ToggleBounceIsDropped",
     with({}),
     {"0.00 down right ctrl", "0.01 up right ctrl", "0.02 down right ctrl", "0.05 up right ctrl",
      "2.00 down right ctrl", "2.10 end"},
     at({"0.00 record record-cycle-toggle lock", "2.00 released", "2.10 end"})},
    {"DoubleTapStartsHandsFree",
     with({}),
     {"0.00 down f8", "0.20 up f8", "0.30 end", "0.50 down f8", "0.60 up f8", "1.50 down f8", "1.60 up f8", "1.70 end"},
     at({"0.00 record record-cycle", "0.25 released", "0.30 end", "0.50 record record-cycle-lock lock", "1.50 released",
         "1.70 end"})},
    // Compositor binds report each key through a process of its own: reports arrive late and
    // unevenly, and carry the time the key moved, which the taps are measured by.
    {"LateReportsOfADoubleTapKeepTheirOwnTimes",
     with({}),
     {"0.10 late 0.00 down f8", "0.45 late 0.06 up f8", "0.47 end", "0.50 late 0.20 down f8", "0.52 late 0.26 up f8",
      "1.50 down f8", "1.60 up f8", "1.70 end"},
     at({"0.10 record record-cycle", "0.45 released", "0.47 end", "0.50 record record-cycle-lock lock", "1.50 released",
         "1.70 end"})},
    {"LateReportsOfAHoldAreNoTap",
     with({}),
     {"0.30 late 0.00 down f8", "0.55 late 0.50 up f8", "0.60 end", "0.72 late 0.70 down f8", "0.80 late 0.78 up f8",
      "0.90 end"},
     at({"0.30 record record-cycle", "0.55 released", "0.60 end", "0.72 record record-cycle", "0.83 released",
         "0.90 end"})},
    {"LateRepeatPairKeepsRecording",
     with({}),
     {"0.05 late 0.00 down f8", "0.51 late 0.50 up f8", "0.53 late 0.52 down f8", "1.00 late 0.95 up f8", "1.10 end"},
     at({"0.05 record record-cycle", "1.00 released", "1.10 end"})},
    {"HoldLongerThanShortTapDoesNotArm",
     with({}),
     {"0.00 down f8", "0.30 up f8", "0.40 end", "0.60 down f8", "0.90 up f8", "1.00 end"},
     at({"0.00 record record-cycle", "0.35 released", "0.40 end", "0.60 record record-cycle", "0.95 released",
         "1.00 end"})},
    {"SecondPressAfterWindowIsPlainHold",
     with({}),
     {"0.00 down f8", "0.20 up f8", "0.30 end", "0.70 down f8", "0.80 up f8", "0.90 end"},
     at({"0.00 record record-cycle", "0.25 released", "0.30 end", "0.70 record record-cycle", "0.85 released",
         "0.90 end"})},
    {"DoubleTapWhileStoppingDefers",
     with({}),
     {"0.00 down f8", "0.20 up f8", "0.45 down f8", "0.45 end+0.1", "0.45 run defer-lock", "0.60 up f8", "1.50 down f8",
      "1.60 end"},
     at({"0.00 record record-cycle", "0.25 released", "0.45 thread defer-lock", "0.55 end",
         "0.55 record defer-lock lock", "1.50 released", "1.60 end"})},
    {"DeferredStartGivesUp",
     with({}),
     {"0.00 down f8", "0.20 up f8", "0.45 down f8", "0.45 run defer-lock"},
     at({"0.00 record record-cycle", "0.25 released", "0.45 thread defer-lock",
         "1.95 status error Мікрофон не встиг звільнитись для double-tap 1500"})},
    {"DoubleTapOffRefusesWhileStopping",
     with({{"double_tap_lock", false}}),
     {"0.00 down f8", "0.20 up f8", "0.40 down f8", "0.50 up f8", "0.60 end"},
     at({"0.00 record record-cycle", "0.25 released", std::string("0.40 ") + BUSY, "0.60 end"})},
    {"ToggleStartsAndDictateStops",
     with({}),
     {"0.00 down right ctrl", "0.10 up right ctrl", "1.00 down f8", "1.10 up f8", "1.20 end"},
     at({"0.00 record record-cycle-toggle lock", "1.00 released", "1.20 end"})},
    {"DoubleTapHandsFreeStoppedByToggle",
     with({}),
     {"0.00 down f8", "0.10 up f8", "0.20 end", "0.30 down f8", "0.40 up f8", "1.00 down right ctrl", "1.10 end"},
     at({"0.00 record record-cycle", "0.15 released", "0.20 end", "0.30 record record-cycle-lock lock", "1.00 released",
         "1.10 end"})},
    {"TogglePressWhileStoppingOnlyLogs",
     with({}),
     {"0.00 down f8", "0.50 up f8", "0.60 down right ctrl", "0.70 end"},
     at({"0.00 record record-cycle", "0.55 released", "0.70 end"})},
    {"CancelWhileIdleDoesNothing", with({}), {"0.00 down esc", "0.10 up esc"}, at({})},
    {"CancelWhileHoldingDropsRecording",
     with({}),
     {"0.00 down f8", "0.50 down esc", "0.60 up esc", "0.80 up f8", "0.90 end"},
     at({"0.00 record record-cycle", std::string("0.50 ") + CANCELLED, "0.50 beep 400/120", "0.50 released",
         "0.90 end dropped"})},
    {"CancelEndsHandsFree",
     with({}),
     {"0.00 down right ctrl", "0.10 up right ctrl", "1.00 down esc", "1.05 up esc", "1.10 end", "2.00 down f8",
      "2.10 up f8", "2.20 end"},
     at({"0.00 record record-cycle-toggle lock", std::string("1.00 ") + CANCELLED, "1.00 beep 400/120", "1.00 released",
         "1.10 end dropped", "2.00 record record-cycle", "2.15 released", "2.20 end"})},
    {"LargerToggleSetAfterDictateKeyDoesNothing",
     with({{"hotkey", "right alt"}, {"toggle_hotkey", "right alt+shift"}}),
     {"0.00 down right alt", "0.10 down shift", "0.20 up shift", "0.50 up right alt", "0.60 end"},
     at({"0.00 record record-cycle", "0.55 released", "0.60 end"})},
    {"LargerToggleSetFiresWhenCompletedLast",
     with({{"hotkey", "right alt"}, {"toggle_hotkey", "right alt+shift"}}),
     {"0.00 down shift", "0.10 down right alt", "0.20 up right alt", "0.30 up shift"},
     at({"0.10 record record-cycle-toggle lock"})},
    {"ComboFiresOnLastKeyAndEndsOnFirstUp",
     with({{"hotkey", "left ctrl+left shift+d"}}),
     {"0.00 down d", "0.10 down left shift", "0.20 down left ctrl", "0.50 up d", "0.60 up left ctrl", "0.70 end"},
     at({"0.20 record record-cycle", "0.55 released", "0.70 end"})},
    {"MeetingRefusesDictateAndToggle",
     with({}),
     {"0.00 meeting on", "0.00 down f8", "0.10 up f8", "1.00 down right ctrl", "1.10 up right ctrl"},
     at({"0.00 status error ⚠ Alt вимкнено, поки йде запис зустрічі — зупини зустріч і диктуй знову 3000",
         "0.00 beep 300/150", "1.00 status error ⚠ Іде запис зустрічі 2000"})},
    {"MeetingDuringHandsFreeOnlyCancelEndsIt",
     with({}),
     {"0.00 down right ctrl", "0.10 up right ctrl", "0.50 meeting on", "1.00 down right ctrl", "1.10 up right ctrl",
      "2.00 down esc", "2.10 end"},
     at({"0.00 record record-cycle-toggle lock", "1.00 status error ⚠ Іде запис зустрічі 2000",
         std::string("2.00 ") + CANCELLED, "2.00 beep 400/120", "2.00 released", "2.10 end dropped"})},
    {"MeetingKeyTogglesMeetingOnItsThread",
     with({{"meeting_hotkey", "f9"}}),
     {"0.00 down f9", "0.10 up f9"},
     at({"0.00 thread meeting-hotkey", "0.00 toggle_meeting"})},
    {"KeyHeldAcrossReinstallIsForgotten",
     with({}),
     {"0.00 down f8", "1.00 reinstall", "2.00 up f8", "3.00 down f8", "3.50 up f8", "3.60 end"},
     at({"0.00 record record-cycle", std::string("3.00 ") + BUSY, "3.55 released", "3.60 end"})},
};

// GoogleTest builds test names from these strings, so each row's name must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Events, HotkeyMachineTable, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HotkeyMachine, ActiveBindingBlocksOthersUntilReleased) {
  Driver driver(with({{"hotkey", "right alt"}, {"toggle_hotkey", "f9"}}));
  // Holding dictate, the toggle key fires nothing; after both go up, toggle works again.
  EXPECT_EQ(driver.run(
                {"0.00 down right alt", "0.10 down f9", "0.20 up f9", "0.30 up right alt", "0.40 end", "1.00 down f9"}),
            at({"0.00 record record-cycle", "0.35 released", "0.40 end", "1.00 record record-cycle-toggle lock"}));
}

}  // namespace
}  // namespace dorlix
