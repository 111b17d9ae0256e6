/*
 * Checks the text side of compositor hotkeys and the ordering of the key reports that come back. A
 * set of key names goes through plan_binds, which yields binds or a reason for refusal, and the
 * binds are turned into Sway and Hyprland commands around a quoted program path. Those commands
 * run the program with an action and a key string, which split_bound_keys takes apart again.
 * Because a press and its release arrive through separate processes, KeyEventOrderer uses their
 * own timestamps to undo a swapped arrival. No compositor is needed, as the functions are driven
 * directly with values.
 */
#include "platform/linux/compositor_binds.h"
#include "platform/linux/key_event_orderer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace dorlix {
namespace {

// The binding's identifier is fixed because these tests look at the keys alone.
HotkeyBinding binding(std::set<std::string> keys) { return {"dictate", std::move(keys)}; }

TEST(CompositorBinds, KeyNamesBecomeKeysymsAndCombinations) {
  struct Case {
    std::set<std::string> keys;
    std::vector<std::string> sway;  // one combination per bind
    // What the program is told when the bind fires. It keeps the configured names, so "right
    // ctrl+f8" still says right although the combination's mask is plain Ctrl.
    std::string keys_reported;
  };
  const std::vector<Case> cases = {
      {{"f8"}, {"F8"}, "f8"},
      {{"right ctrl"}, {"Control_R"}, "right ctrl"},
      {{"left alt"}, {"Alt_L"}, "left alt"},
      // AltGr layouts name the right Alt ISO_Level3_Shift.
      {{"right alt"}, {"Alt_R", "ISO_Level3_Shift"}, "right alt"},
      {{"esc"}, {"Escape"}, "esc"},
      {{"enter"}, {"Return"}, "enter"},
      {{"space"}, {"space"}, "space"},
      {{"page up"}, {"Prior"}, "page up"},
      {{"x"}, {"x"}, "x"},
      {{"7"}, {"7"}, "7"},
      {{"-"}, {"minus"}, "-"},
      // A lone side-less modifier binds both sides.
      {{"ctrl"}, {"Control_L", "Control_R"}, "ctrl"},
      // Combinations: modifiers first in a fixed order, as masks.
      {{"ctrl", "shift", "d"}, {"Ctrl+Shift+d"}, "ctrl+shift+d"},
      {{"windows", "alt", "f12"}, {"Mod1+Mod4+F12"}, "alt+windows+f12"},
      {{"right ctrl", "f8"}, {"Ctrl+F8"}, "right ctrl+f8"},
  };
  for (const Case& c : cases) {
    const BindPlan plan = plan_binds(binding(c.keys));
    SCOPED_TRACE(c.keys_reported);
    EXPECT_EQ(plan.problem, "");
    // An assertion rather than an expectation: the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(plan.binds.size(), c.sway.size());
    for (std::size_t i = 0; i < c.sway.size(); ++i) {
      EXPECT_EQ(sway_combo(plan.binds[i]), c.sway[i]);
      // Alternatives of one hotkey report the same string. Control_L and Control_R both say
      // "ctrl", so the receiver need not know which side was pressed.
      EXPECT_EQ(plan.binds[i].keys, c.keys_reported);
    }
  }
}

TEST(CompositorBinds, KeysThatCannotBeBoundAreRefusedWithAReason) {
  const std::vector<std::set<std::string>> cases = {
      {"ж"},              // no keysym a bind can name
      {"f30"},            // past the function keys xkb names
      {"a", "b"},         // two keys besides modifiers
      {"ctrl", "shift"},  // modifiers alone
      {"'"},              // cannot pass through the quoting safely
      {"mouse 4"},        // not a key name at all
  };
  for (const auto& keys : cases) {
    const BindPlan plan = plan_binds(binding(keys));
    SCOPED_TRACE(*keys.begin());
    EXPECT_TRUE(plan.binds.empty());
    EXPECT_NE(plan.problem, "");
  }
  // No keys at all means the hotkey is switched off. That gives no binds but also no problem text,
  // which keeps it apart from the refusals above.
  const BindPlan unset = plan_binds(binding({}));
  EXPECT_TRUE(unset.binds.empty());
  EXPECT_EQ(unset.problem, "");
}

TEST(CompositorBinds, CommandTextForSwayAndHyprland) {
  // The path contains a space, so the command works only if the quoted path stays one shell word
  // inside Sway's double quotes.
  const std::string program = quoted_program("/opt/dorlix test/bin/dorlix");
  EXPECT_EQ(program, "'/opt/dorlix test/bin/dorlix'");
  const CompositorBind f8 = plan_binds(binding({"f8"})).binds.at(0);
  const CompositorBind combo = plan_binds(binding({"ctrl", "shift", "d"})).binds.at(0);
  const CompositorBind rctrl = plan_binds(binding({"right ctrl"})).binds.at(0);

  EXPECT_EQ(sway_bind_command(f8, KeyAction::down, program),
            R"(bindsym --no-repeat F8 exec "'/opt/dorlix test/bin/dorlix' --key down 'f8'")");
  // The release variant carries --release, while the press variant carries --no-repeat so that a
  // held key does not start the program over and over.
  EXPECT_EQ(sway_bind_command(rctrl, KeyAction::up, program),
            R"(bindsym --release Control_R exec "'/opt/dorlix test/bin/dorlix' --key up 'right ctrl'")");
  // Sway's unbind has to repeat the --release flag to name the release bind, so the two actions
  // need different texts.
  EXPECT_EQ(sway_unbind_command(combo, KeyAction::down), "unbindsym Ctrl+Shift+d");
  EXPECT_EQ(sway_unbind_command(combo, KeyAction::up), "unbindsym --release Ctrl+Shift+d");

  EXPECT_EQ(hyprland_bind_command(f8, KeyAction::down, program),
            "keyword bind ,F8,exec,'/opt/dorlix test/bin/dorlix' --key down 'f8'");
  EXPECT_EQ(hyprland_bind_command(combo, KeyAction::up, program),
            "keyword bindr CTRL_SHIFT,d,exec,'/opt/dorlix test/bin/dorlix' --key up 'ctrl+shift+d'");
  // Hyprland's unbind text has no action in it, so it is the same for the press and the release
  // bind.
  EXPECT_EQ(hyprland_unbind_command(combo), "keyword unbind CTRL_SHIFT,d");
}

TEST(CompositorBinds, ProgramPathsThatCannotBeQuotedAreRefused) {
  // The path passes through a compositor's command parser and then a shell, so characters special
  // to either are refused rather than escaped. A bare name or an empty string is refused too.
  for (const std::string path : {"dorlix", "", "/opt/it's/dorlix", "/opt/a\"b", "/opt/a\nb", "/opt/$HOME/dorlix",
                                 "/opt/a\\b", "/opt/[x]/dorlix", "/opt/a;b", "/opt/a,b", "/opt/a`id`"}) {
    EXPECT_THROW(quoted_program(path), std::runtime_error) << path;
  }
  // Bytes outside ASCII have no special meaning to either parser and go through unchanged.
  EXPECT_EQ(quoted_program("/home/олег/.local/bin/dorlix"), "'/home/олег/.local/bin/dorlix'");
}

TEST(CompositorBinds, ReportedKeysSplitBackIntoNames) {
  EXPECT_EQ(split_bound_keys("ctrl+shift+d"), (std::vector<std::string>{"ctrl", "shift", "d"}));
  EXPECT_EQ(split_bound_keys("right ctrl"), (std::vector<std::string>{"right ctrl"}));
  EXPECT_TRUE(split_bound_keys("").empty());
  // One empty name spoils the whole string: nothing is returned, not even the valid "ctrl" or "d".
  EXPECT_TRUE(split_bound_keys("ctrl++d").empty());
  EXPECT_TRUE(split_bound_keys("f8+").empty());
}

// Each report is (action, its own time, its arrival); the orderer's output follows.
TEST(KeyEventOrderer, PutsCrossedReportsBackInOrder) {
  using E = KeyEventOrderer::Event;
  constexpr auto D = KeyAction::down;
  constexpr auto U = KeyAction::up;
  struct Report {
    KeyAction action;
    double stamp_s;
    double arrived_s;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::vector<std::vector<E>> expected;  // per report
  };
  // The timestamps decide, not the arrivals. In the double tap, the down stamped 1.2 arrives while
  // the key is already down and gives no output yet. The up stamped 1.1 is older, so it ends the
  // first press and the waiting down follows it. In the repeated-down case the up is stamped 2.0,
  // later than the second down at 1.2, so that down was a mere repeat and vanishes.
  const std::vector<Case> cases = {
      {"in order", {{D, 1.0, 1.01}, {U, 2.0, 2.01}}, {{{"f8", D}}, {{"f8", U}}}},
      {"up overtakes its down", {{U, 1.05, 1.06}, {D, 1.0, 1.08}}, {{}, {{"f8", D}, {"f8", U}}}},
      {"a repeated down is dropped", {{D, 1.0, 1.01}, {D, 1.2, 1.21}, {U, 2.0, 2.01}}, {{{"f8", D}}, {}, {{"f8", U}}}},
      {"double tap: the second down overtakes the first up",
       {{D, 1.0, 1.01}, {D, 1.2, 1.21}, {U, 1.1, 1.22}, {U, 1.3, 1.31}},
       {{{"f8", D}}, {}, {{"f8", U}, {"f8", D}}, {{"f8", U}}}},
      {"an up with no down is dropped, the next press is whole",
       {{U, 1.0, 1.01}, {D, 5.0, 5.01}, {U, 6.0, 6.01}},
       {{}, {{"f8", D}}, {{"f8", U}}}},
      {"a down arriving after its up was given up on is a tap",
       {{U, 1.05, 1.06}, {D, 1.0, 1.5}},
       {{}, {{"f8", D}, {"f8", U}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is in seconds. In the last case the down arrives 0.44 s after its up, well past
    // 0.150, and must still give a complete tap rather than a key stuck down.
    KeyEventOrderer orderer(0.150);
    ASSERT_EQ(c.reports.size(), c.expected.size());
    // One orderer takes all reports of a case, as the outcome of a report depends on those before
    // it.
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      const Report& r = c.reports[i];
      EXPECT_EQ(orderer.feed("f8", r.action, r.stamp_s, r.arrived_s), c.expected[i]) << "report " << i;
    }
  }
}

TEST(KeyEventOrderer, CombinationsAreIndependentAndLossReleasesWhatIsDown) {
  KeyEventOrderer orderer;
  using E = KeyEventOrderer::Event;
  EXPECT_EQ(orderer.feed("f8", KeyAction::down, 1.0, 1.0), (std::vector<E>{{"f8", KeyAction::down}}));
  EXPECT_EQ(orderer.feed("ctrl+d", KeyAction::down, 1.1, 1.1), (std::vector<E>{{"ctrl+d", KeyAction::down}}));
  EXPECT_EQ(orderer.feed("ctrl+d", KeyAction::up, 1.2, 1.2), (std::vector<E>{{"ctrl+d", KeyAction::up}}));
  // ctrl+d was already released, so f8 is the one key left to report.
  EXPECT_EQ(orderer.release_all(), (std::vector<E>{{"f8", KeyAction::up}}));
  // The real release may still arrive after release_all and must not produce a second up.
  EXPECT_TRUE(orderer.feed("f8", KeyAction::up, 2.0, 2.0).empty());
}

}  // namespace
}  // namespace dorlix
