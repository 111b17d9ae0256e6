/*
 * Carries one-line commands between processes of the same user over a Unix socket. CommandServer
 * accepts connections one at a time on its own thread, checks the peer's uid, reads a line, and
 * sends back what the handler returns; exchange_command is the client side, with one deadline for
 * the whole exchange. Key commands travel as text made by format_key_command and read by
 * parse_key_command, while deliver_command_key hands a key to whichever sink is registered. Both
 * ends use read_command_line, so the same length limit holds for requests and answers.
 */
#include "platform/command_socket.h"
#include "platform/linux/unix_stream.h"

#include "core/log.h"
#include "core/threads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace dorlix {
namespace {

using Clock = IpcClock;

bool private_dir(const struct stat& st) {
  // Any group or other permission bit disqualifies the folder: 0700 passes, while 0750 leaves 050
  // under the mask and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::optional<sockaddr_un> unix_address(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = socket.string();
  // The size test uses >= to keep room for the terminating NUL, which the copy below includes.
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Well-formed UTF-8 with no control characters.
bool printable_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t extra = 0;
    char32_t code = 0;
    // The lead byte gives the number of continuation bytes and the top bits of the code point. For
    // C3 A9, `extra` is 1 and `code` starts at 3; the loop below makes it (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The sequence must end inside the text; this check keeps the loop below from reading past it.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      code = (code << 6) | (d & 0x3f);
    }
    static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values beyond Unicode and surrogates. C0 AF decodes to 0x2F, below
    // the 0x80 that two bytes must reach, so it fails.
    if (code < smallest[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    if (code < 0xa0) return false;  // C1 controls
    i += extra + 1;
  }
  return true;
}

// Guards key_sink, which is set and called through separate functions that may run on different
// threads.
std::mutex key_sink_mutex;
CommandKeySink key_sink;

}  // namespace

std::filesystem::path runtime_dir_from(const std::optional<std::string>& xdg_runtime_dir,
                                       const std::filesystem::path& fallback_parent) {
  // An XDG_RUNTIME_DIR that is unset, relative, missing, someone else's or open to others is
  // passed over without an error, and the fallback folder is used.
  if (xdg_runtime_dir && !xdg_runtime_dir->empty() && xdg_runtime_dir->front() == '/') {
    struct stat st {};
    if (::stat(xdg_runtime_dir->c_str(), &st) == 0 && private_dir(st)) return *xdg_runtime_dir;
  }
  const std::filesystem::path dir = fallback_parent / ("dorlix-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the folder must be exactly 0700.
    ::chmod(dir.c_str(), 0700);
  } else if (errno != EEXIST) {
    throw std::runtime_error("Не можу створити теку " + dir.string() + ": " + std::strerror(errno));
  }
  // lstat: a symbolic link someone planted there must not redirect the lock and the socket.
  struct stat st {};
  // This check runs for a folder just made and for one that already existed. The mask 07777 also
  // covers the setuid, setgid and sticky bits, so 01700 is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 07777) != 0700) {
    throw std::runtime_error("Тека " + dir.string() +
                             " не належить цьому користувачу або відкрита іншим (потрібна тека з правами 0700). "
                             "Видали її і запусти Dorlix знову.");
  }
  return dir;
}

std::filesystem::path runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  return runtime_dir_from(xdg ? std::optional<std::string>(xdg) : std::nullopt, "/tmp");
}

std::filesystem::path command_socket_path() { return runtime_dir() / "dorlix.sock"; }

// Returns the text before the first newline, or nothing on timeout, error, early close or an
// overlong line. A lone newline gives an empty string, which differs from nothing. Bytes received
// after the newline are dropped, so a connection carries one line each way.
std::optional<std::string> read_command_line(int fd, int timeout_ms) {
  // A fixed deadline, not a timeout per read, so a peer that sends a byte now and then cannot
  // stretch the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string got;
  char buffer[COMMAND_LINE_MAX + 1];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    // Never more than one byte past the longest line: enough to see it is too long.
    const std::size_t room = COMMAND_LINE_MAX + 1 - got.size();
    const ssize_t n = ::recv(fd, buffer, std::min(room, sizeof(buffer)), MSG_DONTWAIT);
    // Readiness from poll is only a hint; if nothing is there after all, wait again for the time
    // left.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return std::nullopt;
    got.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = got.find('\n'); end != std::string::npos) {
      if (end > COMMAND_LINE_MAX) return std::nullopt;
      got.resize(end);
      return got;
    }
    if (got.size() > COMMAND_LINE_MAX) return std::nullopt;
  }
}

// The pipe exists only to wake serve() out of its endless poll when the destructor wants the
// thread to end.
CommandServer::CommandServer(int listening_fd, Handler handler) : fd_(listening_fd), handler_(std::move(handler)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("command socket: pipe failed: ") + std::strerror(errno));
  }
}

CommandServer::~CommandServer() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // The handler itself ended the program (exit from the "command" thread).
      thread_.detach();
    } else {
      // The byte is never read; the pipe being readable is the signal. join then waits for a
      // request already being served, handler included.
      [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
      thread_.join();
    }
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void CommandServer::start() {
  // Accepting must never block the loop: a peer may vanish between poll and accept.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
  thread_ = start_thread("command", [this] { serve(); });
}

// Runs until the wake pipe fires or the listening socket fails for good. The handler runs on this
// thread too, so a slow one delays the next client.
void CommandServer::serve() {
  auto log = logger(LOG_MAIN);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log->error("command socket: poll failed: {}", std::strerror(errno));
      return;
    }
    // Looked at before the listening socket, so shutdown wins over a client that is already
    // waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      log->error("command socket: the listening socket failed");
      return;
    }
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      // These errors concern a single connection attempt or an interruption; the listening socket
      // still works.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for a moment: do not spin on the waiting peer.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      log->error("command socket: accept failed: {}", std::strerror(errno));
      return;
    }
    serve_one(conn);
    ::close(conn);
  }
}

// The caller closes the connection, so each early return simply ends the exchange without an
// answer.
void CommandServer::serve_one(int connection_fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  // The kernel recorded these credentials when the peer connected, so they do not depend on
  // anything the peer sends.
  if (::getsockopt(connection_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    logger(LOG_MAIN)->debug("command socket: peer credentials unreadable ({}) — closed", std::strerror(errno));
    return;
  }
  if (peer.uid != ::getuid()) {
    logger(LOG_MAIN)->debug("command socket: connection from uid {} (pid {}) is not this user's — closed unread",
                            peer.uid, peer.pid);
    return;
  }
  // A timeout, an early close and an overlong line all reach the handler as an empty line.
  const std::string line = read_command_line(connection_fd).value_or("");
  std::string answer;
  try {
    answer = handler_(line);
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->warn("command socket: request failed: {}", e.what());
    return;
  }
  answer += '\n';
  // One short line fits the socket's buffer; a peer that never reads cannot hold us.
  [[maybe_unused]] auto sent = ::send(connection_fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// `sent` and `answer` are reported apart, so the caller can tell a command that never left from
// one that got no reply. Connecting, writing and reading share one deadline.
CommandExchange exchange_command(const std::string& line, int timeout_ms, const std::filesystem::path& socket,
                                 bool await_answer) {
  CommandExchange result;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto addr = unix_address(socket);
  if (!addr) {
    result.error = "socket path too long: " + socket.string();
    return result;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    result.error = std::strerror(errno);
    return result;
  }
  // The text is built before the descriptor is closed, so close cannot change the errno that
  // strerror reads for it.
  auto finish = [&](std::string error) {
    ::close(fd);
    result.error = std::move(error);
    return result;
  };
  // A full backlog (the program is stopped or busy) answers EAGAIN instead of waiting.
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (ms_left(deadline) == 0) return finish("timed out");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, ms_left(deadline)) <= 0) return finish("timed out");
      // A writable socket only means that the attempt has finished; SO_ERROR tells whether it
      // succeeded.
      int so_error = 0;
      socklen_t size = sizeof(so_error);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &size);
      if (so_error != 0) return finish(std::strerror(so_error));
      break;
    }
    return finish(std::strerror(errno));
  }
  const std::string request = line + "\n";
  std::size_t written = 0;
  while (written < request.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the process by default.
    const ssize_t n = ::send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, ms_left(deadline)) <= 0) return finish("timed out");
      continue;
    }
    return finish(n < 0 ? std::strerror(errno) : "connection closed");
  }
  // Set once the whole line, newline included, has been handed to the kernel; this does not mean
  // the server has acted on it.
  result.sent = true;
  if (!await_answer) return finish("");
  result.answer = read_command_line(fd, ms_left(deadline));
  return finish(result.answer ? "" : "no answer");
}

std::optional<std::string> send_command(const std::string& line, int timeout_ms, const std::filesystem::path& socket) {
  return exchange_command(line, timeout_ms, socket).answer;
}

void set_command_key_sink(CommandKeySink sink) {
  // The lock is also held while a sink runs, so once this returns the previous sink is no longer
  // being called.
  std::lock_guard lock(key_sink_mutex);
  key_sink = std::move(sink);
}

bool deliver_command_key(const std::string& keys, KeyAction action, double stamp_s) {
  // Held during the call, so deliveries come one at a time. The sink must not call this function
  // or set_command_key_sink, since the mutex is not recursive.
  std::lock_guard lock(key_sink_mutex);
  if (!key_sink) return false;
  key_sink(keys, action, stamp_s);
  return true;
}

// Outer spaces are refused because spaces also separate the fields of a key command; inner ones
// are fine, as in "right ctrl".
bool valid_command_keys(std::string_view keys) {
  return !keys.empty() && keys.size() <= KEY_COMMAND_KEYS_MAX && keys.front() != ' ' && keys.back() != ' ' &&
         printable_utf8(keys);
}

// For key down on "right ctrl" at 12.5 the text after the prefix is "down right ctrl 12.500000".
// The keys are not checked here; an empty result means that the time could not be written.
std::string format_key_command(const KeyCommand& command) {
  // to_chars: the running program may have set a locale with a decimal comma. Room for any
  // double written out in full.
  char time[400];
  const auto [end, error] = std::to_chars(time, time + sizeof(time), command.stamp_s, std::chars_format::fixed, 6);
  if (error != std::errc()) return {};
  return std::string(KEY_COMMAND_PREFIX) + (command.action == KeyAction::down ? "down " : "up ") + command.keys + " " +
         std::string(time, end);
}

// Undoes format_key_command and refuses whatever does not fit it. After the prefix, "down right
// ctrl 12.500000" loses "down " and is then split at the last space into "right ctrl" and
// "12.500000".
std::optional<KeyCommand> parse_key_command(std::string_view line) {
  if (!line.starts_with(KEY_COMMAND_PREFIX)) return std::nullopt;
  line.remove_prefix(KEY_COMMAND_PREFIX.size());
  KeyCommand command;
  if (line.starts_with("down ")) {
    command.action = KeyAction::down;
    line.remove_prefix(5);
  } else if (line.starts_with("up ")) {
    command.action = KeyAction::up;
    line.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  // Key names may hold spaces ("right ctrl"); the time is the last word.
  const auto space = line.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view keys = line.substr(0, space);
  const std::string_view time = line.substr(space + 1);
  if (!valid_command_keys(keys) || time.empty()) return std::nullopt;
  double seconds = 0;
  const auto [end, error] = std::from_chars(time.data(), time.data() + time.size(), seconds, std::chars_format::fixed);
  // The number must use up the whole word: in fixed format "1e3" stops at the "e" and is refused.
  // from_chars also accepts "inf" and "nan", hence the isfinite test.
  if (error != std::errc() || end != time.data() + time.size() || !std::isfinite(seconds) || seconds < 0) {
    return std::nullopt;
  }
  command.keys = std::string(keys);
  command.stamp_s = seconds;
  return command;
}

}  // namespace dorlix
