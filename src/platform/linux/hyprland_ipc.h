#pragma once

#include "platform/key_sender.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace dorlix::hyprland {

// Hyprland answers one plain-text request per connection and then closes it; it serves the
// socket synchronously, so a request must never stay open longer than needed.
inline constexpr std::size_t REPLY_MAX = 64u << 20;
inline constexpr std::chrono::milliseconds TIMEOUT{2000};

// The folder of an instance: $XDG_RUNTIME_DIR/hypr/<signature>, or /tmp/hypr/<signature> on
// releases before 0.40. Nothing when the signature could leave that folder ("/", "..").
std::optional<std::string> instance_dir(const std::string& signature, const std::string& runtime_dir);

// Sends "[flags]/command" and returns the whole reply. The leading "/" keeps a slash inside the
// command (a program path) from being read as the end of the flags. IpcError on any failure.
std::string request(const std::string& socket_path, const std::string& command, const std::string& flags = "",
                    std::chrono::milliseconds timeout = TIMEOUT);

// "j/activewindow": its class and whether it is an XWayland window; nothing without a window.
std::optional<FocusedApp> focused_app_from_reply(const std::string& reply);

}  // namespace dorlix::hyprland
