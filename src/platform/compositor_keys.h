#pragma once

#include "platform/key_listener.h"
#include "platform/key_sender.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dorlix {

// Hotkeys on Wayland compositors that take key binds over their IPC (Sway, Hyprland). Each
// hotkey is bound in the compositor to run this program as "--key down KEYS" on press and
// "--key up KEYS" on release, KEYS being one argument of key names joined by "+" with the
// modifiers first ("f8", "right ctrl", "ctrl+shift+d"); those reach the running program through
// the command socket, whose key sink the listener installs while it runs.
// The cancel key is bound only while something records. start() throws std::runtime_error when
// the compositor does not answer or refuses a bind, so a chain can try its next back-end.

// How long a compositor that went away (a crash, a restart) is waited for: the binds are made
// anew when it is back; after `give_up_after` the listener ends and `on_lost` is told why.
struct CompositorReconnect {
  std::chrono::milliseconds retry_every{1000};
  std::chrono::milliseconds give_up_after{10000};
};

struct SwayKeyOptions {
  std::string socket_path;  // SWAYSOCK
  std::string program;      // what the binds run; empty: this program's own file
  CompositorReconnect reconnect = {};
};

struct HyprlandKeyOptions {
  std::string signature;    // HYPRLAND_INSTANCE_SIGNATURE
  std::string runtime_dir;  // XDG_RUNTIME_DIR
  std::string program;      // what the binds run; empty: this program's own file
  CompositorReconnect reconnect = {};
};

// backend_name() "sway-ipc"; its thread is named the same.
std::unique_ptr<PlatformKeyListener> make_sway_key_listener(const SwayKeyOptions& options,
                                                            PlatformKeyListener::Callback on_key,
                                                            std::function<void(const std::string&)> on_lost);
// backend_name() "hyprland-ipc".
std::unique_ptr<PlatformKeyListener> make_hyprland_key_listener(const HyprlandKeyOptions& options,
                                                                PlatformKeyListener::Callback on_key,
                                                                std::function<void(const std::string&)> on_lost);

// The application that has the focus, as the compositor tells over IPC; nothing when it cannot
// tell (no window focused, no answer within a second or two). Never throws; any thread.
std::optional<FocusedApp> sway_focused_app(const std::string& socket_path);
std::optional<FocusedApp> hyprland_focused_app(const std::string& signature, const std::string& runtime_dir);

}  // namespace dorlix
