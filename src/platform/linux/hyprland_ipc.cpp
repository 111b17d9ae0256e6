#include "platform/linux/hyprland_ipc.h"

#include "core/json.h"
#include "platform/linux/unix_stream.h"

#include <filesystem>

namespace dorlix::hyprland {

std::optional<std::string> instance_dir(const std::string& signature, const std::string& runtime_dir) {
  if (signature.empty() || signature.front() == '.') return std::nullopt;
  for (const char c : signature) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!plain) return std::nullopt;
  }
  std::error_code error;
  if (!runtime_dir.empty()) {
    const std::filesystem::path current = std::filesystem::path(runtime_dir) / "hypr" / signature;
    if (std::filesystem::is_directory(current, error)) return current.string();
  }
  const std::filesystem::path older = std::filesystem::path("/tmp/hypr") / signature;
  if (std::filesystem::is_directory(older, error)) return older.string();
  if (!runtime_dir.empty()) return (std::filesystem::path(runtime_dir) / "hypr" / signature).string();
  return older.string();
}

std::string request(const std::string& socket_path, const std::string& command, const std::string& flags,
                    std::chrono::milliseconds timeout) {
  UnixStream stream = UnixStream::connect(socket_path, timeout);
  // Flags "j" and command "activewindow" make "j/activewindow"; empty flags make "/version".
  // Connecting, writing and reading are each given the full timeout.
  stream.write_all(flags + "/" + command, timeout);
  return stream.read_to_end(REPLY_MAX, timeout);
}

std::optional<FocusedApp> focused_app_from_reply(const std::string& reply) {
  // Checked before parsing, so a too deeply nested reply never reaches the parser.
  if (!json_nesting_within(reply)) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value.
  const Json window = Json::parse(reply, nullptr, false);
  if (window.is_discarded() || !window.is_object()) return std::nullopt;
  const auto window_class = window.find("class");
  if (window_class == window.end() || !window_class->is_string() || window_class->get<std::string>().empty()) {
    return std::nullopt;
  }
  FocusedApp app;
  app.app_id = window_class->get<std::string>();
  const auto xwayland = window.find("xwayland");
  // A missing or non-boolean field counts as false.
  app.xwayland = xwayland != window.end() && xwayland->is_boolean() && xwayland->get<bool>();
  return app;
}

}  // namespace dorlix::hyprland
