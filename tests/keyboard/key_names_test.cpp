/*
 * Pins the translation between key spellings and canonical names with tables of inputs and
 * results. Settings text, listener keys and Tk keysyms are turned into names, and names are turned
 * back into text for display. Each loop prints its input on failure, so the broken row can be
 * found.
 */
#include "keyboard/key_names.h"

#include <gtest/gtest.h>

namespace dorlix {
namespace {

using Names = std::set<std::string>;

TEST(ParseHotkey, SettingsBecomeCanonicalSets) {
  // Results are sets, so order and repeats vanish: "ralt + SHIFT + ralt" gives two names. Text of
  // nothing but separators gives an empty set, not an error.
  const std::vector<std::pair<std::string, Names>> cases = {
      {"Right Alt + Shift", {"right alt", "shift"}},
      {"shift+ralt", {"right alt", "shift"}},
      {"ralt + SHIFT + ralt", {"right alt", "shift"}},
      {"ctrl+k", {"ctrl", "k"}},
      {"f13", {"f13"}},
      {"Right Option", {"right alt"}},
      {"AltGr", {"right alt"}},
      {"cmd+return", {"windows", "enter"}},
      {"Ф", {"ф"}},
      {"+", {}},
      {" + +  ", {}},
  };
  for (const auto& [setting, expected] : cases) EXPECT_EQ(_parse_hotkey(setting), expected) << setting;
}

TEST(ListenerKeyName, TableThenCharacterThenVirtualKey) {
  struct Case {
    ListenerKey key;
    std::optional<std::string> name;
  };
  // The sources are tried in order. Character names are lowered to one case, and a virtual key
  // helps only when both texts are empty: 0x44 is "d", but 0x70 gives no name.
  const std::vector<Case> cases = {
      {{"alt_r", "", 0, {}}, "right alt"},
      {{"alt_gr", "", 0, {}}, "right alt"},
      {{"cmd_l", "", 0, {}}, "left windows"},
      {{"page_up", "", 0, {}}, "page up"},
      {{"f8", "", 0, 74}, "f8"},
      {{"space", " ", 0, {}}, "space"},  // the table wins over the character
      {{"", "D", 0, {}}, "d"},
      {{"", "Ж", 0, {}}, "ж"},  // a Cyrillic layout names the key by what it types
      {{"", "", 0x44, {}}, "d"},
      {{"", "", 0x37, {}}, "7"},
      {{"", "", 0x70, {}}, std::nullopt},  // a virtual key outside digits and letters
      {{"", "", 0, {}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listener_key_name(c.key), c.name) << c.key.key << "/" << c.key.character;
}

TEST(TkEventKeyName, CapturableKeys) {
  // Capture accepts less than the settings parser: "F13" has no name here, although
  // _parse_hotkey() keeps "f13". A keypad digit becomes the plain digit.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Alt_R", "right alt"},
      {"ISO_Level3_Shift", "right alt"},
      {"Option_R", "right alt"},
      {"Control_L", "left ctrl"},
      {"Prior", "page up"},
      {"Escape", "esc"},
      {"F12", "f12"},
      {"f1", "f1"},
      {"F13", std::nullopt},
      {"A", "a"},
      {"7", "7"},
      {"KP_5", "5"},
      {"Cyrillic_ef", std::nullopt},
      {"", std::nullopt},
      {"KP_Add", std::nullopt},
  };
  for (const auto& [keysym, name] : cases) EXPECT_EQ(tk_event_key_name(keysym), name) << keysym;
}

TEST(PrettyHotkey, PlainAndMac) {
  struct Case {
    std::string setting;
    HotkeyStyle style;
    std::string shown;
  };
  // The style changes the shown text alone; the same "right alt" setting reads "Right Alt" or
  // "Right Option ⌥".
  const std::vector<Case> cases = {
      {"right alt", HotkeyStyle::plain, "Right Alt"},
      {"right alt", HotkeyStyle::mac, "Right Option ⌥"},
      {"left alt+f8", HotkeyStyle::mac, "Left Option ⌥ + F8"},
      {"ctrl+shift+d", HotkeyStyle::plain, "Ctrl + Shift + D"},
      {"page up", HotkeyStyle::plain, "Page Up"},
      {"+ +", HotkeyStyle::plain, ""},
      {"ф", HotkeyStyle::plain, "Ф"},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_hotkey(c.setting, c.style), c.shown) << c.setting;
}

TEST(BindingLabel, SortedUpperCaseOrDash) {
  // A std::set iterates in sorted order, so the label does not depend on how the keys were listed;
  // a null pointer stands for an absent binding.
  const Names keys = {"shift", "right alt"};
  EXPECT_EQ(binding_label(&keys), "RIGHT ALT+SHIFT");
  EXPECT_EQ(binding_label(nullptr), "—");
}

}  // namespace
}  // namespace dorlix
