/*
 * Holds the decisions behind synthetic keystrokes that need no display connection: which submit
 * form a setting asks for, and whether a window is a terminal. Names are compared whole and in
 * lower case, against the built-in table first and then against the user's extra classes, which
 * extra_terminal_classes reads from the setting.
 */
#include "platform/key_sender.h"

#include "core/log.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace dorlix {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool submit_with_modifier(std::string_view auto_submit_key) {
  const std::string key = lower(auto_submit_key);
  return key == "ctrl+enter" || key == "ctrl_enter";
}

// Entries must be in lower case: is_terminal_window lowers the window's names but not these.
const std::vector<std::string> TERMINAL_CLASSES = {
    "gnome-terminal-server",
    "konsole",
    "xfce4-terminal",
    "mate-terminal",
    "lxterminal",
    "qterminal",
    "tilix",
    "terminator",
    "alacritty",
    "kitty",
    "org.wezfurlong.wezterm",
    "st-256color",
    "sakura",
    "terminology",
    "guake",
    "tilda",
    "kgx",
    "org.gnome.console",
    // Wayland app_ids of terminals that have no X11 class of the same name.
    "foot",
    "footclient",
    "org.kde.konsole",
    "org.gnome.terminal",
    "org.gnome.ptyxis",
    "com.mitchellh.ghostty",
};

bool is_terminal_window(std::string_view instance, std::string_view window_class,
                        const std::vector<std::string>& extra) {
  for (const std::string& name : {lower(instance), lower(window_class)}) {
    // An unknown instance or class is empty and must not match an empty string in `extra`.
    if (name.empty()) continue;
    if (std::find(TERMINAL_CLASSES.begin(), TERMINAL_CLASSES.end(), name) != TERMINAL_CLASSES.end()) return true;
    for (const auto& wanted : extra) {
      if (lower(wanted) == name) return true;
    }
  }
  return false;
}

std::vector<std::string> extra_terminal_classes(const Json& setting) {
  if (setting.is_null()) return {};
  std::vector<std::string> classes;
  bool usable = setting.is_array();
  if (usable) {
    for (const auto& item : setting) {
      if (!item.is_string()) {
        // One item of another type voids the whole list, including the strings already collected.
        usable = false;
        break;
      }
      classes.push_back(item.get<std::string>());
    }
  }
  if (!usable) {
    logger(LOG_REC)->warn("paste_terminal_classes is not a list of strings, ignored: {}", dump_json(setting));
    return {};
  }
  return classes;
}

}  // namespace dorlix
