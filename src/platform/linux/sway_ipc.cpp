#include "platform/linux/sway_ipc.h"

#include "core/json.h"

#include <cstring>
#include <vector>

namespace dorlix::sway {
namespace {

// Sway nests a split inside a split; a real tree stays far below this, a hostile one does not.
constexpr std::size_t TREE_DEPTH_MAX = 512;

// A missing field and one of another type, such as null, both give an empty string.
std::string string_field(const Json& node, const char* name) {
  const auto it = node.find(name);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string encode(uint32_t type, std::string_view payload) {
  if (payload.size() > PAYLOAD_MAX) throw IpcError("request too large");
  // The size check above makes this narrowing lossless. A GET_TREE request with no payload comes
  // out as 14 bytes: 6 of magic, length 0, type 4.
  const auto length = static_cast<uint32_t>(payload.size());
  std::string out(MAGIC);
  out.append(reinterpret_cast<const char*>(&length), sizeof(length));
  out.append(reinterpret_cast<const char*>(&type), sizeof(type));
  out.append(payload);
  return out;
}

Header decode_header(std::string_view bytes) {
  if (bytes.size() != HEADER_SIZE || bytes.substr(0, MAGIC.size()) != MAGIC) {
    throw IpcError("not an i3-ipc message (wrong magic)");
  }
  Header header;
  std::memcpy(&header.length, bytes.data() + MAGIC.size(), sizeof(header.length));
  std::memcpy(&header.type, bytes.data() + MAGIC.size() + sizeof(header.length), sizeof(header.type));
  if (header.length > PAYLOAD_MAX)
    throw IpcError("i3-ipc message of " + std::to_string(header.length) + " bytes refused");
  return header;
}

Connection Connection::open(const std::string& socket_path, std::chrono::milliseconds timeout) {
  return Connection(UnixStream::connect(socket_path, timeout));
}

Message Connection::read_message(std::chrono::milliseconds timeout) {
  char raw[HEADER_SIZE];
  stream_.read_exact(raw, sizeof(raw), timeout);
  const Header header = decode_header(std::string_view(raw, sizeof(raw)));
  Message message;
  message.type = header.type;
  message.payload.resize(header.length);
  if (header.length > 0) stream_.read_exact(message.payload.data(), header.length, timeout);
  return message;
}

Message Connection::request(uint32_t type, std::string_view payload, std::chrono::milliseconds timeout,
                            bool subscribed) {
  stream_.write_all(encode(type, payload), timeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw IpcError("no reply in time");
    Message message = read_message(left);
    if (subscribed && (message.type & EVENT_BIT) != 0) continue;
    if (message.type != type)
      throw IpcError("reply of type " + std::to_string(message.type) + " to request " + std::to_string(type));
    if (!subscribed && stream_.has_pending_input()) throw IpcError("reply longer than its header says");
    return message;
  }
}

std::optional<std::string> command_error(const std::string& payload) {
  const Json reply = Json::parse(payload, nullptr, false);
  if (reply.is_discarded() || !reply.is_array() || reply.empty())
    throw IpcError("RUN_COMMAND reply is not a result list");
  for (const Json& result : reply) {
    if (!result.is_object()) throw IpcError("RUN_COMMAND reply is not a result list");
    const auto success = result.find("success");
    if (success == result.end() || !success->is_boolean()) throw IpcError("RUN_COMMAND result without success");
    if (!success->get<bool>()) {
      const std::string error = string_field(result, "error");
      return error.empty() ? std::string("refused without a reason") : error;
    }
  }
  return std::nullopt;
}

std::optional<FocusedApp> focused_app_from_tree(const std::string& payload) {
  // Measured on the text, before any tree is built from it.
  if (!json_nesting_within(payload, TREE_DEPTH_MAX)) return std::nullopt;
  const Json tree = Json::parse(payload, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  // Depth first, without recursion: the nesting was checked, the node count was not.
  std::vector<const Json*> pending{&tree};
  // The pointers refer into `tree`, which must stay unchanged during the walk. The last one pushed
  // is taken first, so children in "nodes" are visited before floating ones.
  while (!pending.empty()) {
    const Json& node = *pending.back();
    pending.pop_back();
    if (!node.is_object()) continue;
    const auto focused = node.find("focused");
    if (focused != node.end() && focused->is_boolean() && focused->get<bool>()) {
      FocusedApp app;
      const auto props = node.find("window_properties");
      // Either sign marks an Xwayland window, but its names come only from window_properties. With
      // the shell alone, both stay empty and the result is nothing.
      if (string_field(node, "shell") == "xwayland" || (props != node.end() && props->is_object())) {
        app.xwayland = true;
        if (props != node.end() && props->is_object()) {
          app.app_id = string_field(*props, "class");
          app.instance = string_field(*props, "instance");
        }
      } else {
        app.app_id = string_field(node, "app_id");
      }
      // The focused node ends the search even without a name, as with a focused workspace.
      if (app.app_id.empty() && app.instance.empty()) return std::nullopt;
      return app;
    }
    for (const char* list : {"floating_nodes", "nodes"}) {
      const auto children = node.find(list);
      if (children == node.end() || !children->is_array()) continue;
      for (const Json& child : *children) pending.push_back(&child);
    }
  }
  return std::nullopt;
}

}  // namespace dorlix::sway
