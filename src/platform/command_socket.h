#pragma once

#include "platform/key_listener.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace dorlix {

// The per-user command channel into the running program: a Unix stream socket in the user's
// runtime folder, mode 0600, that serves only peers of this process's uid (SO_PEERCRED).
// Never a TCP port: every local user can reach loopback.

// $XDG_RUNTIME_DIR when it is a folder this uid owns with no access for others; otherwise
// /tmp/dorlix-<uid>, made 0700 and checked the same way. Throws std::runtime_error when neither is safe.
std::filesystem::path runtime_dir();
// The same choice from a given value of $XDG_RUNTIME_DIR and the fallback's parent folder.
std::filesystem::path runtime_dir_from(const std::optional<std::string>& xdg_runtime_dir,
                                       const std::filesystem::path& fallback_parent);
std::filesystem::path command_socket_path();  // runtime_dir() / "dorlix.sock"

// One request is one line of at most this many bytes (the line feed not counted).
inline constexpr std::size_t COMMAND_LINE_MAX = 256;
inline constexpr int COMMAND_READ_TIMEOUT_MS = 2000;

// One line from a connected socket, without its line feed. Nothing when the peer sent no complete
// line of at most COMMAND_LINE_MAX bytes within `timeout_ms` (silent, closed early, too long).
std::optional<std::string> read_command_line(int fd, int timeout_ms = COMMAND_READ_TIMEOUT_MS);

// Serves one line per connection and answers with one line (the handler's return value, which
// may be empty). Thread "command". A peer of another uid is closed unread and logged. A peer of
// ours that sends no proper line in time reaches the handler as an empty line.
class CommandServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;
  // Takes a listening socket already bound (see acquire_singleton); the caller keeps it open
  // and closes it only after the server is gone.
  CommandServer(int listening_fd, Handler handler);
  // Stops and joins the thread.
  ~CommandServer();
  void start();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

 private:
  void serve();
  void serve_one(int connection_fd);

  int fd_;
  Handler handler_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// One exchange on the command socket, with the reason for the log when it fell short.
struct CommandExchange {
  bool sent = false;                  // the line reached a listening program
  std::optional<std::string> answer;  // its answer line, when one came in time
  std::string error;                  // why not (English, technical)
};
// Connects without blocking past `timeout_ms`, sends the line and a line feed, then (when
// `await_answer`) reads the answer line within what is left of the time.
CommandExchange exchange_command(const std::string& line, int timeout_ms, const std::filesystem::path& socket,
                                 bool await_answer = true);

// Sends one line and returns the answer line, or nothing when no program listens (or it did not
// answer within `timeout_ms`).
std::optional<std::string> send_command(const std::string& line, int timeout_ms = 2000,
                                        const std::filesystem::path& socket = command_socket_path());

// Keys that compositor binds report through the command socket ("key down f8 <stamp_s>").
// The back-end that made the binds installs a sink; nothing is delivered without one.
using CommandKeySink = std::function<void(const std::string& keys, KeyAction action, double stamp_s)>;
void set_command_key_sink(CommandKeySink sink);  // empty function clears it
// Runs the sink on the calling thread, under the lock that set_command_key_sink takes: once a
// sink is cleared it is never called again. The sink must be quick and must not set a sink.
bool deliver_command_key(const std::string& keys, KeyAction action, double stamp_s);

// "key down <keys> <stamp_s>" / "key up ...": keys are canonical key names joined by "+"
// ("f8", "right ctrl", "ctrl+shift+d"); the stamp is the reporting process's fork time in seconds
// (the same clock in every process, see process_started_seconds), with 6 decimals.
struct KeyCommand {
  std::string keys;
  KeyAction action = KeyAction::down;
  double stamp_s = 0;
};
inline constexpr std::string_view KEY_COMMAND_PREFIX = "key ";
inline constexpr std::size_t KEY_COMMAND_KEYS_MAX = 64;
// Non-empty, at most KEY_COMMAND_KEYS_MAX bytes of printable UTF-8, no space at either end.
bool valid_command_keys(std::string_view keys);
std::string format_key_command(const KeyCommand& command);
// Nothing for any other line and for a key command with bad keys, action or time.
std::optional<KeyCommand> parse_key_command(std::string_view line);

}  // namespace dorlix
