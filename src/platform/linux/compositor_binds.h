#pragma once

#include "platform/key_listener.h"

#include <string>
#include <vector>

namespace dorlix {

// One key combination a compositor is asked to bind: side-less modifiers held and one key.
struct CompositorBind {
  std::vector<std::string> modifiers;  // "ctrl", "shift", "alt", "windows", in that order
  std::string keysym;                  // xkb keysym name: "F8", "Control_R", "d"
  std::string keys;                    // what the bound command reports: key names joined by "+", modifiers first
  bool operator==(const CompositorBind&) const = default;
};

struct BindPlan {
  std::vector<CompositorBind> binds;  // empty when the hotkey cannot be bound (or is not set)
  std::string problem;                // why not, for the log; empty when bound or not set
};

// The compositor binds for one hotkey. A lone side-less modifier ("ctrl") binds both sides; a
// right Alt binds Alt_R and, for layouts where it is AltGr, ISO_Level3_Shift. Compositors match
// modifiers of a combination by mask only, so "right ctrl+f8" also fires with the left Ctrl.
BindPlan plan_binds(const HotkeyBinding& binding);

// The key names a bound command reported, in its order; empty for text that is not such a list.
std::vector<std::string> split_bound_keys(const std::string& keys);

// The program path as one shell word, quoted so that neither the compositor's command parser
// nor `sh -c` reads anything into it. Throws std::runtime_error for a relative path or one with
// characters that cannot be quoted through both (quotes, backslash, "$", "[", "]", ";", ",",
// "#", control characters).
std::string quoted_program(const std::string& path);

// "'<program>' --key down '<keys>'": what the compositor runs (through sh -c) for a bind.
std::string bound_command(const std::string& quoted_program, KeyAction action, const std::string& keys);

// Sway commands: "bindsym --no-repeat Ctrl+F8 exec \"...\"" (press), "bindsym --release ..."
// (release), "unbindsym [--release] Ctrl+F8". Sway strips one level of quotes from bindsym's
// arguments, so the command is wrapped once more in double quotes.
std::string sway_combo(const CompositorBind& bind);
std::string sway_bind_command(const CompositorBind& bind, KeyAction action, const std::string& quoted_program);
std::string sway_unbind_command(const CompositorBind& bind, KeyAction action);

// Hyprland keywords: "keyword bind CTRL,F8,exec,..." (press; binds do not repeat unless asked),
// "keyword bindr ..." (release), "keyword unbind CTRL,F8" (removes both).
std::string hyprland_bind_command(const CompositorBind& bind, KeyAction action, const std::string& quoted_program);
std::string hyprland_unbind_command(const CompositorBind& bind);

}  // namespace dorlix
