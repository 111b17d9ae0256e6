#include "keyboard/key_names.h"

#include <QList>
#include <QString>

namespace dorlix {
namespace {

// Case changes go through QString so that letters outside ASCII, such as Cyrillic ones, change
// too; a byte-wise tolower would leave them alone or damage them.
std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }
std::string upper(const std::string& text) { return QString::fromStdString(text).toUpper().toStdString(); }

std::string trim(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// Cuts at every '+' and trims each piece; empty pieces are dropped. "Right Alt + Shift" has its
// plus at index 10, giving "Right Alt" and then "Shift". "+" gives an empty list, and so the plus
// character itself can never come out as a key.
std::vector<std::string> split_plus(const std::string& setting) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = setting.find('+', start);
    std::string part = trim(setting.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (!part.empty()) parts.push_back(std::move(part));
    if (plus == std::string::npos) return parts;
    // After a trailing plus, start equals the length of the text; find then reports npos and
    // substr yields an empty piece, so "ctrl+" ends cleanly with just "ctrl".
    start = plus + 1;
  }
}

// Upper-cases the first letter of each run of letters ("page up" -> "Page Up", "f12" -> "F12").
std::string title_case(const std::string& text) {
  QString out = QString::fromStdString(text);
  bool in_letters = false;
  for (qsizetype i = 0; i < out.size(); ++i) {
    const QChar c = out.at(i);
    if (c.isLetter()) {
      // Later letters of a run are forced to lower case, so "PAGE up" also becomes "Page Up". A
      // digit or space ends the run.
      out[i] = in_letters ? c.toLower() : c.toUpper();
      in_letters = true;
    } else {
      in_letters = false;
    }
  }
  return out.toStdString();
}

// Expects text that is already lower case: "A" is refused, and so is a non-ASCII letter, which
// takes more than one byte.
bool is_single_alnum(const std::string& s) {
  return s.size() == 1 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= '0' && s[0] <= '9'));
}

}  // namespace

const std::vector<std::pair<std::string, std::string>> KEY_NAMES = {
    {"alt_l", "left alt"},
    {"alt_r", "right alt"},
    {"alt", "alt"},
    {"alt_gr", "right alt"},
    {"ctrl_l", "left ctrl"},
    {"ctrl_r", "right ctrl"},
    {"ctrl", "ctrl"},
    {"shift_l", "left shift"},
    {"shift_r", "right shift"},
    {"shift", "shift"},
    {"cmd_l", "left windows"},
    {"cmd_r", "right windows"},
    {"cmd", "windows"},
    {"menu", "menu"},
    {"caps_lock", "caps lock"},
    {"space", "space"},
    {"enter", "enter"},
    {"tab", "tab"},
    {"esc", "esc"},
    {"backspace", "backspace"},
    {"insert", "insert"},
    {"delete", "delete"},
    {"home", "home"},
    {"end", "end"},
    {"page_up", "page up"},
    {"page_down", "page down"},
    {"print_screen", "print screen"},
    {"scroll_lock", "scroll lock"},
    {"pause", "pause"},
    {"num_lock", "num lock"},
    {"f1", "f1"},
    {"f2", "f2"},
    {"f3", "f3"},
    {"f4", "f4"},
    {"f5", "f5"},
    {"f6", "f6"},
    {"f7", "f7"},
    {"f8", "f8"},
    {"f9", "f9"},
    {"f10", "f10"},
    {"f11", "f11"},
    {"f12", "f12"},
};

const std::map<std::string, std::string> _KEY_ALIASES = {
    {"right alt", "right alt"},
    {"ralt", "right alt"},
    {"alt gr", "right alt"},
    {"altgr", "right alt"},
    {"left alt", "left alt"},
    {"lalt", "left alt"},
    {"alt", "alt"},
    {"right ctrl", "right ctrl"},
    {"rctrl", "right ctrl"},
    {"left ctrl", "left ctrl"},
    {"lctrl", "left ctrl"},
    {"ctrl", "ctrl"},
    {"right shift", "right shift"},
    {"rshift", "right shift"},
    {"left shift", "left shift"},
    {"lshift", "left shift"},
    {"shift", "shift"},
    {"right windows", "right windows"},
    {"right win", "right windows"},
    {"left windows", "left windows"},
    {"left win", "left windows"},
    {"windows", "windows"},
    {"win", "windows"},
    {"menu", "menu"},
    {"apps", "menu"},
    {"application", "menu"},
    {"caps lock", "caps lock"},
    {"capslock", "caps lock"},
    {"option", "alt"},
    {"opt", "alt"},
    {"left option", "left alt"},
    {"lopt", "left alt"},
    {"right option", "right alt"},
    {"ropt", "right alt"},
    {"command", "windows"},
    {"cmd", "windows"},
    {"left command", "left windows"},
    {"left cmd", "left windows"},
    {"right command", "right windows"},
    {"right cmd", "right windows"},
    {"return", "enter"},
};

const std::map<std::string, std::string> _TK_KEYSYMS = {
    {"alt_l", "left alt"},
    {"alt_r", "right alt"},
    {"option_l", "left alt"},
    {"option_r", "right alt"},
    {"iso_level3_shift", "right alt"},
    {"control_l", "left ctrl"},
    {"control_r", "right ctrl"},
    {"shift_l", "left shift"},
    {"shift_r", "right shift"},
    {"meta_l", "left windows"},
    {"meta_r", "right windows"},
    {"super_l", "left windows"},
    {"super_r", "right windows"},
    {"command", "windows"},
    {"win_l", "left windows"},
    {"win_r", "right windows"},
    {"escape", "esc"},
    {"return", "enter"},
    {"kp_enter", "enter"},
    {"space", "space"},
    {"tab", "tab"},
    {"backspace", "backspace"},
    {"delete", "delete"},
    {"insert", "insert"},
    {"home", "home"},
    {"end", "end"},
    {"prior", "page up"},
    {"next", "page down"},
    {"caps_lock", "caps lock"},
    {"num_lock", "num lock"},
    {"scroll_lock", "scroll lock"},
    {"pause", "pause"},
    {"print", "print screen"},
    {"menu", "menu"},
    {"app", "menu"},
};

const std::map<std::string, std::string> _PRETTY_MAC = {
    {"left alt", "Left Option ⌥"},      {"right alt", "Right Option ⌥"},      {"alt", "Option ⌥"},
    {"left windows", "Left Command ⌘"}, {"right windows", "Right Command ⌘"}, {"windows", "Command ⌘"},
    {"left ctrl", "Left Control ⌃"},    {"right ctrl", "Right Control ⌃"},    {"ctrl", "Control ⌃"},
};

// Tries the most specific source first: a ready name, returned unchanged, then the key identifier,
// the character, and last the virtual key code. An identifier missing from the table falls through
// to the character instead of failing.
std::optional<std::string> listener_key_name(const ListenerKey& key) {
  if (!key.name.empty()) return key.name;
  if (!key.key.empty()) {
    std::optional<std::string> name;
    // Runs through the whole table without stopping at a match; that is what lets a later entry
    // for the same identifier win.
    for (const auto& [listener_key, key_name] : KEY_NAMES) {
      if (listener_key == key.key) name = key_name;
    }
    if (name) return name;
  }
  if (!key.character.empty()) return lower(key.character);
  // These ranges are the ASCII digits and capital letters, so the code can be cast straight to a
  // character: 65 becomes 'A' and is returned as "a".
  if ((key.virtual_key >= 48 && key.virtual_key <= 57) || (key.virtual_key >= 65 && key.virtual_key <= 90)) {
    return lower(std::string(1, static_cast<char>(key.virtual_key)));
  }
  return std::nullopt;
}

bool is_key_name(const std::string& name) {
  for (const auto& entry : KEY_NAMES) {
    if (entry.second == name) return true;
  }
  // Counts code points, not bytes: a Cyrillic letter is two bytes in UTF-8 but still one
  // character. An empty name counts zero and is refused.
  return QString::fromStdString(name).toUcs4().size() == 1;
}

// Being a set, the result ignores order and repeats: "ralt + Right Alt" gives one name. Unknown
// parts are kept as typed, in lower case, and it is up to the caller to check them with
// is_key_name.
std::set<std::string> _parse_hotkey(const std::string& setting) {
  std::set<std::string> names;
  for (const std::string& raw : split_plus(setting)) {
    const std::string part = lower(raw);
    const auto alias = _KEY_ALIASES.find(part);
    names.insert(alias != _KEY_ALIASES.end() ? alias->second : part);
  }
  return names;
}

std::optional<std::string> tk_event_key_name(const std::string& keysym) {
  if (keysym.empty()) return std::nullopt;
  std::string sym = lower(keysym);
  if (auto it = _TK_KEYSYMS.find(sym); it != _TK_KEYSYMS.end()) return it->second;
  for (int n = 1; n <= 12; ++n) {
    if (sym == "f" + std::to_string(n)) return sym;
  }
  if (is_single_alnum(sym)) return sym;
  if (sym.size() == 4 && sym.rfind("kp_", 0) == 0 && sym[3] >= '0' && sym[3] <= '9') return sym.substr(3);
  return std::nullopt;
}

// Keeps the order and repeats of the setting and resolves no aliases. The mac table is searched
// with the part as written, so it expects the shared lower-case names; anything else, such as
// "shift", is shown in title case in both styles.
std::string pretty_hotkey(const std::string& setting, HotkeyStyle style) {
  std::string out;
  for (const std::string& part : split_plus(setting)) {
    std::string shown;
    if (auto mac = _PRETTY_MAC.find(part); style == HotkeyStyle::mac && mac != _PRETTY_MAC.end()) {
      shown = mac->second;
    } else if (QString::fromStdString(part).size() > 1) {
      shown = title_case(part);
    } else {
      shown = upper(part);
    }
    if (!out.empty()) out += " + ";
    out += shown;
  }
  return out;
}

// A null pointer means the binding is not set, while an empty set gives an empty label. The set
// iterates in sorted order, so {"shift", "right alt"} always reads "RIGHT ALT+SHIFT".
std::string binding_label(const std::set<std::string>* keys) {
  if (!keys) return "—";
  std::string label;
  for (const std::string& name : *keys) {
    if (!label.empty()) label += "+";
    label += name;
  }
  return upper(label);
}

}  // namespace dorlix
