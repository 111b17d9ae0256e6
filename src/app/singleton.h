#pragma once

#include "platform/command_socket.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

// The loopback TCP port older versions held as their lock. Nothing listens on it any more; a
// listener of this user still found there is an older Dorlix, asked once to leave.
inline constexpr int SINGLETON_PORT = 49223;
// 20 bytes: the text and one line feed; the same on the command socket and the old port.
inline constexpr std::string_view SINGLETON_HELLO = "DORLIX-SINGLETON-v1\n";

struct SingletonOptions {
  int legacy_port = SINGLETON_PORT;  // 0: no older version is looked for
  int retries = 25;
  int retry_pause_ms = 200;
};

// Held for the life of the process; the kernel lets go of the lock when the process ends, so a
// crash never leaves a stale one.
struct SingletonLock {
  int lock_fd = -1;    // runtime_dir()/dorlix.lock, flock'ed exclusively
  int socket_fd = -1;  // listening on runtime_dir()/dorlix.sock
};

// Locks runtime_dir()/dorlix.lock, asking a running instance to leave first when it holds the
// lock, then binds the command socket. Nothing when the running instance did not let go.
// Throws std::runtime_error (a text for the user) when the runtime folder is unsafe or the socket
// cannot be made.
std::optional<SingletonLock> acquire_singleton(const SingletonOptions& options = {});
// Closes both; for tests, the program keeps its lock to the end.
void release_singleton(SingletonLock& lock);

// What `dorlix --toggle`, `--cancel` and `--meeting` ask of the running program, each one line
// on the command socket.
enum class DesktopCommand { toggle = 1, cancel = 2, meeting = 3 };
std::string_view desktop_command_line(DesktopCommand command);
std::optional<DesktopCommand> parse_desktop_command(std::string_view line);

// What the program made of such a command, answered as one ASCII word.
enum class CommandOutcome {
  dictation_started = 1,
  dictation_stopped = 2,
  microphone_busy = 3,  // a held-key dictation records
  meeting_records = 4,  // dictation is off while a meeting records
  cancelled = 5,
  nothing_to_cancel = 6,
  meeting_starting = 7,
  meeting_stopping = 8,
  meeting_still_starting = 9,  // the previous start has not finished yet
  meeting_needs_windows = 10,  // show_overlay is off
};
std::string_view outcome_word(CommandOutcome outcome);
std::optional<CommandOutcome> parse_outcome_word(std::string_view word);

// The application installs this once it can act; it runs on the command thread and must return
// quickly (the client waits 2 s). Empty clears it.
using DesktopCommandSink = std::function<CommandOutcome(DesktopCommand)>;
void set_desktop_command_sink(DesktopCommandSink sink);

// The command socket's server for this instance: the hello calls on_hello (which ends the
// process), key commands go to the command key sink, desktop commands to the desktop command
// sink, anything else is ignored.
std::unique_ptr<CommandServer> start_singleton_listener(const SingletonLock& lock, std::function<void()> on_hello);

// One request line as the listener treats it; the answer line ("ok", "no-sink", "bad-command",
// an outcome word, or empty).
std::string answer_singleton_line(const std::string& line, const std::function<void()>& on_hello);

// Uids of the sockets listening on 127.0.0.1:`port`, from the text of /proc/net/tcp.
std::vector<unsigned long> loopback_listener_uids(std::string_view proc_net_tcp, int port);

}  // namespace dorlix
