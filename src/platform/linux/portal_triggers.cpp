/*
 * Translates sets of key names into the trigger strings of the shortcut portal and suggests a
 * replacement for a set it cannot translate. A trigger is any number of modifiers plus exactly one
 * other key, so the modifiers are split off first and the remaining key is looked up as a keysym
 * name. The suggestion is built with the same translation, so it is itself a valid trigger. The
 * functions keep no state beyond constant tables.
 */
#include "platform/keysym_name.h"
#include "platform/linux/portal_bus.h"
#include "platform/portals.h"

#include <QString>

#include <array>
#include <map>

namespace dorlix {
namespace {

// The shortcut portal's modifier for each modifier key name; it has no left or right.
const std::map<std::string, std::string> PORTAL_MODIFIERS = {
    {"ctrl", "CTRL"},         {"left ctrl", "CTRL"}, {"right ctrl", "CTRL"},   {"alt", "ALT"},
    {"left alt", "ALT"},      {"right alt", "ALT"},  {"shift", "SHIFT"},       {"left shift", "SHIFT"},
    {"right shift", "SHIFT"}, {"windows", "LOGO"},   {"left windows", "LOGO"}, {"right windows", "LOGO"},
};
// Fixes the order in the trigger whatever the order of the set: "shift", "ctrl" and "d" give
// "CTRL+SHIFT+d". A modifier value missing here would silently drop out of the trigger.
const std::array<const char*, 4> MODIFIER_ORDER = {"CTRL", "ALT", "SHIFT", "LOGO"};

// xkbcommon key names of the named keys.
const std::map<std::string, std::string> PORTAL_KEYSYMS = {
    {"menu", "Menu"},
    {"caps lock", "Caps_Lock"},
    {"space", "space"},
    {"enter", "Return"},
    {"tab", "Tab"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"insert", "Insert"},
    {"delete", "Delete"},
    {"home", "Home"},
    {"end", "End"},
    {"page up", "Page_Up"},
    {"page down", "Page_Down"},
    {"print screen", "Print"},
    {"scroll lock", "Scroll_Lock"},
    {"pause", "Pause"},
    {"num lock", "Num_Lock"},
};

// Suggested in this order; the first one no other binding uses wins.
const std::array<const char*, 7> SPARE_KEYS = {"F8", "F9", "F10", "F7", "F6", "F12", "F11"};

std::optional<std::string> key_identifier(const std::string& name) {
  if (auto it = PORTAL_KEYSYMS.find(name); it != PORTAL_KEYSYMS.end()) return it->second;
  // The length check leaves a lone "f" to be treated as a letter below. "f5" gives "F5"; "f13" is
  // out of range and, being longer than one character, ends up with no identifier.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    bool ok = false;
    const int n = QString::fromStdString(name.substr(1)).toInt(&ok);
    if (ok && n >= 1 && n <= 12) return "F" + std::to_string(n);
  }
  // Counted in code points, so a character that takes two UTF-16 units is still one key.
  const QList<uint> chars = QString::fromStdString(name).toLower().toUcs4();
  if (chars.size() != 1) return std::nullopt;
  const uint c = chars.first();
  // Control characters and a literal space have no identifier here; the space bar is reached by
  // its name in the table.
  if (c <= 0x20 || (c >= 0x7f && c < 0xa0)) return std::nullopt;
  // Latin-1 keysyms equal the code point and have names ("d", "minus", "eacute"); the rest go
  // by xkbcommon's Unicode form.
  if (c < 0x100) {
    std::string sym = keysym_name(c);
    if (!sym.empty()) return sym;
  }
  // At least four hex digits: "є" is U+0454 and gives "U0454".
  return "U" + QString("%1").arg(c, 4, 16, QChar('0')).toUpper().toStdString();
}

std::string join_keys(const std::set<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) out += (out.empty() ? "" : "+") + key;
  return out;
}

}  // namespace

// Empty when the set has no ordinary key, more than one, or one without an identifier. Left and
// right variants collapse: "left ctrl", "right ctrl" and "d" give "CTRL+d".
std::optional<std::string> portal_trigger(const std::set<std::string>& keys) {
  std::set<std::string> modifiers;
  std::vector<std::string> others;
  for (const std::string& key : keys) {
    if (auto it = PORTAL_MODIFIERS.find(key); it != PORTAL_MODIFIERS.end()) {
      modifiers.insert(it->second);
    } else {
      others.push_back(key);
    }
  }
  if (others.size() != 1) return std::nullopt;
  const std::optional<std::string> identifier = key_identifier(others.front());
  if (!identifier) return std::nullopt;
  std::string trigger;
  for (const char* modifier : MODIFIER_ORDER) {
    if (modifiers.count(modifier)) trigger += std::string(modifier) + "+";
  }
  return trigger + *identifier;
}

// Keeps the original names, sides included, since these are replayed as key events; "d" and "right
// ctrl" become "right ctrl", "d".
std::vector<std::string> keys_modifiers_first(const std::set<std::string>& keys) {
  std::vector<std::string> ordered;
  for (const std::string& key : keys) {
    if (PORTAL_MODIFIERS.count(key)) ordered.push_back(key);
  }
  for (const std::string& key : keys) {
    if (!PORTAL_MODIFIERS.count(key)) ordered.push_back(key);
  }
  return ordered;
}

// Tries to stay close to the binding: its modifiers with its first expressible key, so "ctrl", "a"
// and "b" suggest "CTRL+a". Without such a key it falls back to a spare function key.
UnexpressibleBinding unexpressible_binding(const HotkeyBinding& binding, const HotkeyBindings& all) {
  UnexpressibleBinding out{binding.name, join_keys(binding.keys), "", ""};
  std::set<std::string> modifiers;
  std::optional<std::string> first_key;
  for (const std::string& key : binding.keys) {
    if (PORTAL_MODIFIERS.count(key)) {
      modifiers.insert(key);
    } else if (!first_key && key_identifier(key)) {
      first_key = key;
    }
  }
  if (first_key) {
    std::set<std::string> kept = modifiers;
    kept.insert(*first_key);
    out.nearest = portal_trigger(kept).value_or("");
  }
  if (out.nearest.empty()) {
    std::set<std::string> taken;
    for (const HotkeyBinding& other : all) {
      // The binding's own entry in `all` must not count as a competitor.
      if (other.name == binding.name) continue;
      if (auto trigger = portal_trigger(other.keys)) taken.insert(*trigger);
    }
    // Remains the suggestion when all the spare keys are taken.
    out.nearest = SPARE_KEYS.front();
    for (const char* spare : SPARE_KEYS) {
      if (!taken.count(spare)) {
        out.nearest = spare;
        break;
      }
    }
  }
  // `modifiers` holds the original names, not the portal's, so "left ctrl" with "right ctrl"
  // counts as two of two and is recognised as modifiers only.
  const bool modifiers_only = !binding.keys.empty() && modifiers.size() == binding.keys.size();
  out.message = "Робочий стіл не приймає «" + out.keys + "» як глобальну клавішу" +
                (modifiers_only ? ": сам модифікатор без клавіші" : "") + ". Найближча можлива — " + out.nearest + ".";
  return out;
}

}  // namespace dorlix
