#pragma once

#include "platform/key_sender.h"
#include "platform/linux/unix_stream.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorlix::sway {

// The i3 IPC wire format Sway speaks: "i3-ipc", payload length and message type as native
// 32-bit integers, then the payload. Replies carry the request's type; events set the top bit.
inline constexpr std::string_view MAGIC = "i3-ipc";
inline constexpr std::size_t HEADER_SIZE = 14;
// A whole tree of a busy desktop is a few megabytes; anything near this is a broken peer.
inline constexpr std::size_t PAYLOAD_MAX = 64u << 20;

enum MessageType : uint32_t {
  RUN_COMMAND = 0,
  SUBSCRIBE = 2,
  GET_TREE = 4,
  GET_VERSION = 7,
};
inline constexpr uint32_t EVENT_BIT = 0x80000000u;
inline constexpr uint32_t EVENT_WORKSPACE = EVENT_BIT | 0;
inline constexpr uint32_t EVENT_SHUTDOWN = EVENT_BIT | 6;

struct Message {
  uint32_t type = 0;
  std::string payload;
};

std::string encode(uint32_t type, std::string_view payload);

struct Header {
  uint32_t length = 0;
  uint32_t type = 0;
};
// IpcError for a wrong magic or a length past PAYLOAD_MAX.
Header decode_header(std::string_view bytes);

// One connection to Sway's IPC socket.
class Connection {
 public:
  static constexpr std::chrono::milliseconds TIMEOUT{2000};

  Connection() = default;
  explicit Connection(UnixStream stream) : stream_(std::move(stream)) {}
  static Connection open(const std::string& socket_path, std::chrono::milliseconds timeout = TIMEOUT);

  bool is_open() const { return stream_.is_open(); }
  int fd() const { return stream_.fd(); }
  void close() { stream_.close(); }

  // Sends a request and returns its reply. Events that arrive first (on a subscribed
  // connection) are skipped. On a connection that is not subscribed, bytes past the reply are
  // a broken peer: IpcError.
  Message request(uint32_t type, std::string_view payload, std::chrono::milliseconds timeout = TIMEOUT,
                  bool subscribed = false);
  Message read_message(std::chrono::milliseconds timeout = TIMEOUT);

 private:
  UnixStream stream_;
};

// The RUN_COMMAND reply: IpcError unless it is a JSON array of objects; a command Sway refused
// gives its error text, nothing when every command succeeded.
std::optional<std::string> command_error(const std::string& payload);

// The GET_TREE reply's focused window, or nothing (a workspace has the focus, bad JSON).
std::optional<FocusedApp> focused_app_from_tree(const std::string& payload);

}  // namespace dorlix::sway
