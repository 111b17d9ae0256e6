#pragma once

#include "platform/key_listener.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dorlix {

// The listener's keys and their names, applied in this order (a later entry for the same
// physical key wins).
extern const std::vector<std::pair<std::string, std::string>> KEY_NAMES;
// Typed aliases of a hotkey setting, after lower-casing.
extern const std::map<std::string, std::string> _KEY_ALIASES;
// GUI key symbols (X11 keysym names, lower case) and their names.
extern const std::map<std::string, std::string> _TK_KEYSYMS;
// How names are shown on macOS.
extern const std::map<std::string, std::string> _PRETTY_MAC;

// The name of a key the global listener reported, or nothing: such events never reach the hotkeys.
std::optional<std::string> listener_key_name(const ListenerKey& key);

// Whether the listener can ever produce this name (a table name or a single character).
bool is_key_name(const std::string& name);

// "Right Alt + Shift" -> {"right alt", "shift"}; "+" alone -> {}.
std::set<std::string> _parse_hotkey(const std::string& setting);

// A key the settings window captured, by its key symbol; nothing for keys that cannot be bound.
std::optional<std::string> tk_event_key_name(const std::string& keysym);

enum class HotkeyStyle { plain = 1, mac = 2 };
// "left alt+f8" -> "Left Alt + F8" (plain) or "Left Option ⌥ + F8" (mac). Display only.
std::string pretty_hotkey(const std::string& setting, HotkeyStyle style = HotkeyStyle::plain);

// The console label of a binding: names sorted, joined by "+", upper case; "—" when not set.
std::string binding_label(const std::set<std::string>* keys);

}  // namespace dorlix
