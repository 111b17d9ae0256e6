/*
 * Turns a hotkey's key names into compositor binds and writes those binds out as Sway and Hyprland
 * command text. plan_binds() splits the names into modifiers and one main key, looks up the
 * keysyms, and puts the joined key names into each bind. The command builders place that joined
 * text behind the quoted program path, and split_bound_keys() takes it apart again when it comes
 * back in a report. The builders escape nothing themselves, so they depend on the character checks
 * done earlier by plan_binds() and quoted_program().
 */
#include "platform/linux/compositor_binds.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace dorlix {
namespace {

// Key names with a keysym of their own. A right Alt is AltGr on many layouts, which xkb names
// ISO_Level3_Shift; both are bound.
const std::map<std::string, std::vector<std::string>> KEYSYMS = {
    {"left ctrl", {"Control_L"}},
    {"right ctrl", {"Control_R"}},
    {"ctrl", {"Control_L", "Control_R"}},
    {"left shift", {"Shift_L"}},
    {"right shift", {"Shift_R"}},
    {"shift", {"Shift_L", "Shift_R"}},
    {"left alt", {"Alt_L"}},
    {"right alt", {"Alt_R", "ISO_Level3_Shift"}},
    {"alt", {"Alt_L", "Alt_R"}},
    {"left windows", {"Super_L"}},
    {"right windows", {"Super_R"}},
    {"windows", {"Super_L", "Super_R"}},
    {"menu", {"Menu"}},
    {"caps lock", {"Caps_Lock"}},
    {"space", {"space"}},
    {"enter", {"Return"}},
    {"tab", {"Tab"}},
    {"esc", {"Escape"}},
    {"backspace", {"BackSpace"}},
    {"insert", {"Insert"}},
    {"delete", {"Delete"}},
    {"home", {"Home"}},
    {"end", {"End"}},
    {"page up", {"Prior"}},
    {"page down", {"Next"}},
    {"print screen", {"Print"}},
    {"scroll lock", {"Scroll_Lock"}},
    {"pause", {"Pause"}},
    {"num lock", {"Num_Lock"}},
    {"-", {"minus"}},
    {"=", {"equal"}},
    {",", {"comma"}},
    {".", {"period"}},
    {"/", {"slash"}},
    {";", {"semicolon"}},
    {"`", {"grave"}},
    {"[", {"bracketleft"}},
    {"]", {"bracketright"}},
};

// Side-less modifier of a modifier key name, in the order combinations list them.
const std::vector<std::pair<std::string, std::vector<std::string>>> MODIFIERS = {
    {"ctrl", {"ctrl", "left ctrl", "right ctrl"}},
    {"shift", {"shift", "left shift", "right shift"}},
    {"alt", {"alt", "left alt", "right alt"}},
    {"windows", {"windows", "left windows", "right windows"}},
};

// An empty result means "not a modifier"; plan_binds() uses that to pick out the main key.
std::string modifier_of(const std::string& name) {
  for (const auto& [modifier, names] : MODIFIERS) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return modifier;
  }
  return {};
}

// An empty result means the key cannot be bound. Names outside the table are accepted as one
// lowercase letter or digit, or as "f1" to "f24"; "f12" gives "F12", while "f25" gives nothing.
std::vector<std::string> keysyms_of(const std::string& name) {
  if (const auto it = KEYSYMS.find(name); it != KEYSYMS.end()) return it->second;
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'))) return {name};
  // The limit of three characters, all digits after the "f", keeps std::stoi from throwing or
  // overflowing. A lone "f" was already taken as a letter above.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int number = std::stoi(name.substr(1));
    if (number >= 1 && number <= 24) return {"F" + std::to_string(number)};
  }
  return {};
}

// Characters that survive the compositor's parser and sh inside single quotes unchanged.
bool quotable(const std::string& text, const std::string& refused) {
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte above 0x7f would be negative and count as a control
    // character without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || refused.find(c) != std::string::npos) return false;
  }
  return true;
}

const std::string PATH_REFUSED = "'\"\\$`[];,#";
// Shorter than the path's list because "[", "]", ";" and "," are key names in KEYSYMS and have to
// pass.
const std::string KEYS_REFUSED = "'\"\\$`";

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

// An empty hotkey gives an empty plan without a problem, so callers can tell "not set" from
// "cannot be bound". For "right ctrl" with "f8" the result is one bind: modifiers {"ctrl"}, keysym
// "F8", keys "right ctrl+f8".
BindPlan plan_binds(const HotkeyBinding& binding) {
  BindPlan plan;
  if (binding.keys.empty()) return plan;
  std::vector<std::string> modifier_names;  // as the user named them, in MODIFIERS order
  std::vector<std::string> modifiers;
  std::vector<std::string> others;
  for (const auto& [modifier, names] : MODIFIERS) {
    for (const auto& name : names) {
      if (!binding.keys.count(name)) continue;
      modifier_names.push_back(name);
      // With both "left ctrl" and "right ctrl" in the hotkey, "ctrl" must still appear once in the
      // combination, while both names stay in modifier_names.
      if (std::find(modifiers.begin(), modifiers.end(), modifier) == modifiers.end()) modifiers.push_back(modifier);
    }
  }
  for (const auto& name : binding.keys) {
    if (modifier_of(name).empty()) others.push_back(name);
  }
  std::string key;
  if (others.size() > 1) {
    plan.problem = "a compositor bind takes one key besides modifiers, not " + join(others, "+");
    return plan;
  }
  if (others.size() == 1) {
    key = others.front();
  } else if (modifier_names.size() == 1) {
    // A lone modifier becomes the main key. Left in the lists, it would be required as held for
    // its own press and be reported twice, as "ctrl+ctrl".
    key = modifier_names.front();
    modifier_names.clear();
    modifiers.clear();
  } else {
    // Two or more modifiers end up here; none at all is impossible, since the hotkey is not empty
    // and each name is either a modifier or in others.
    plan.problem = "a combination of modifiers alone (" + join(modifier_names, "+") + ") cannot be bound";
    return plan;
  }
  const std::vector<std::string> keysyms = keysyms_of(key);
  if (keysyms.empty()) {
    plan.problem = "the key \"" + key + "\" has no keysym a compositor bind can name";
    return plan;
  }
  // Modifiers go first and the main key last, an order the listener relies on when it replays
  // presses forwards and releases backwards.
  std::vector<std::string> names = modifier_names;
  names.push_back(key);
  const std::string keys = join(names, "+");
  // Among the names that have a keysym, "`" is the one this turns down.
  if (!quotable(keys, KEYS_REFUSED)) {
    plan.problem = "the key \"" + key + "\" cannot be passed safely to a bound command";
    return plan;
  }
  // Each keysym gets its own bind with the same keys text, so "ctrl" is reported as "ctrl" whether
  // Control_L or Control_R was pressed.
  for (const auto& keysym : keysyms) plan.binds.push_back({modifiers, keysym, keys});
  return plan;
}

// Reverses the join in plan_binds(): "left ctrl+f8" gives {"left ctrl", "f8"}. One empty name
// spoils the whole list, so "", "ctrl+" and "+f8" all give an empty result.
std::vector<std::string> split_bound_keys(const std::string& keys) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = keys.find('+', start);
    // After a trailing "+", start equals the size, which substr() accepts and answers with an
    // empty string.
    const std::string name = keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (name.empty()) return {};
    names.push_back(name);
    if (plus == std::string::npos) return names;
    start = plus + 1;
  }
}

std::string quoted_program(const std::string& path) {
  if (path.empty() || path.front() != '/')
    throw std::runtime_error("the bound program needs an absolute path: " + path);
  // Plain wrapping in single quotes works only because a path with a quote of its own is rejected
  // here. Spaces pass: "/opt/my app/x" becomes one word.
  if (!quotable(path, PATH_REFUSED)) {
    throw std::runtime_error("the program path " + path + " holds characters a compositor command cannot quote");
  }
  return "'" + path + "'";
}

// Expects a program that quoted_program() has already wrapped and keys that plan_binds() has
// checked. The keys need their own quotes because names such as "left ctrl" contain a space.
std::string bound_command(const std::string& quoted_program, KeyAction action, const std::string& keys) {
  return quoted_program + (action == KeyAction::down ? " --key down '" : " --key up '") + keys + "'";
}

// The modifiers "ctrl" and "alt" with "F8" give "Ctrl+Mod1+F8"; without modifiers the keysym
// stands alone. A modifier outside the map makes at() throw std::out_of_range.
std::string sway_combo(const CompositorBind& bind) {
  static const std::map<std::string, std::string> names = {
      {"ctrl", "Ctrl"}, {"shift", "Shift"}, {"alt", "Mod1"}, {"windows", "Mod4"}};
  std::string combo;
  for (const auto& modifier : bind.modifiers) combo += names.at(modifier) + "+";
  return combo + bind.keysym;
}

// --no-repeat keeps a held key from starting the program again and again.
std::string sway_bind_command(const CompositorBind& bind, KeyAction action, const std::string& quoted_program) {
  return std::string(action == KeyAction::down ? "bindsym --no-repeat " : "bindsym --release ") + sway_combo(bind) +
         " exec \"" + bound_command(quoted_program, action, bind.keys) + "\"";
}

// Sway keeps press and release binds apart, so removing a combination takes one command for each
// action.
std::string sway_unbind_command(const CompositorBind& bind, KeyAction action) {
  return std::string(action == KeyAction::down ? "unbindsym " : "unbindsym --release ") + sway_combo(bind);
}

namespace {
// Joins with "_", as in "CTRL_SHIFT". Without modifiers the result is empty and the command starts
// its arguments with a bare comma: "keyword bind ,F8,exec,...".
std::string hyprland_mods(const CompositorBind& bind) {
  static const std::map<std::string, std::string> names = {
      {"ctrl", "CTRL"}, {"shift", "SHIFT"}, {"alt", "ALT"}, {"windows", "SUPER"}};
  std::string mods;
  for (const auto& modifier : bind.modifiers) mods += (mods.empty() ? "" : "_") + names.at(modifier);
  return mods;
}
}  // namespace

std::string hyprland_bind_command(const CompositorBind& bind, KeyAction action, const std::string& quoted_program) {
  return std::string(action == KeyAction::down ? "keyword bind " : "keyword bindr ") + hyprland_mods(bind) + "," +
         bind.keysym + ",exec," + bound_command(quoted_program, action, bind.keys);
}

std::string hyprland_unbind_command(const CompositorBind& bind) {
  return "keyword unbind " + hyprland_mods(bind) + "," + bind.keysym;
}

}  // namespace dorlix
