/*
 * Keeps one running instance per runtime directory and answers the lines other processes send to
 * it. The instance is whoever holds the flock on dorlix.lock; dorlix.sock beside it carries the
 * messages. acquire_singleton asks a present holder to leave, waits for the lock, and only then
 * binds the socket, which start_singleton_listener serves. Each received line goes to
 * answer_singleton_line, which handles a hello, a key event or a desktop command and returns the
 * reply.
 */
#include "app/singleton.h"

#include "core/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace dorlix {
namespace {

// The hello without its final byte, the form in which a received line is compared. The TCP path
// sends the whole constant.
constexpr std::string_view HELLO_LINE = SINGLETON_HELLO.substr(0, SINGLETON_HELLO.size() - 1);

// Read in both directions, by desktop_command_line and parse_desktop_command, so each word must be
// unique. A command without a row turns into an empty line and cannot be parsed back.
constexpr std::pair<DesktopCommand, std::string_view> COMMAND_LINES[] = {
    {DesktopCommand::toggle, "toggle"},
    {DesktopCommand::cancel, "cancel"},
    {DesktopCommand::meeting, "meeting"},
};

// The replies to desktop commands, also read both ways. The sending and the answering process must
// agree on these words.
constexpr std::pair<CommandOutcome, std::string_view> OUTCOME_WORDS[] = {
    {CommandOutcome::dictation_started, "started"},
    {CommandOutcome::dictation_stopped, "stopped"},
    {CommandOutcome::microphone_busy, "mic-busy"},
    {CommandOutcome::meeting_records, "meeting-records"},
    {CommandOutcome::cancelled, "cancelled"},
    {CommandOutcome::nothing_to_cancel, "nothing-to-cancel"},
    {CommandOutcome::meeting_starting, "meeting-starting"},
    {CommandOutcome::meeting_stopping, "meeting-stopping"},
    {CommandOutcome::meeting_still_starting, "meeting-still-starting"},
    {CommandOutcome::meeting_needs_windows, "meeting-needs-windows"},
};

// Guards desktop_sink, which is set by one thread and called by the one that answers commands.
std::mutex desktop_sink_mutex;
DesktopCommandSink desktop_sink;

// Does not wait for a holder: false means the lock is taken or flock failed, and only an
// interrupting signal leads to another try. The kernel drops the lock once the descriptor and its
// duplicates are closed, so a crashed instance leaves none behind.
bool try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Called with the lock held, so no other instance of this user binds at the same time.
int bind_command_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its closing zero byte must both fit. With the 108 bytes Linux gives sun_path, 107
  // characters pass and 108 are refused; the copy below takes the extra byte along.
  if (path.string().size() >= sizeof(addr.sun_path)) {
    throw std::runtime_error("Шлях до сокета Dorlix задовгий: " + path.string());
  }
  std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
  // What is left there belonged to an instance that is gone: whoever listened held the lock.
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The order matters: nobody can connect before listen, so the file is limited to this user
  // before the first connection is possible.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("Не можу відкрити сокет Dorlix " + path.string() + ": " + why);
  }
  return fd;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The older versions' protocol: connect with a time-out, send the hello, close. An error text on failure.
std::optional<std::string> send_tcp_hello(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  // The reason is built as a string before this runs, so closing the descriptor cannot change the
  // errno it came from.
  auto fail = [&](std::string why) {
    ::close(fd);
    return std::optional<std::string>(std::move(why));
  };
  // Non-blocking for the connect only, so that poll can limit the wait to two seconds; the old
  // flags return before the send.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS) return fail(std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) <= 0) return fail("timed out");
    // A writable socket only means that the attempt is over. SO_ERROR tells whether it succeeded,
    // for example zero or a refused connection.
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return fail(std::strerror(so_error));
  }
  ::fcntl(fd, F_SETFL, flags);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that would
  // end this process. A partly sent hello counts as a failure.
  if (::send(fd, SINGLETON_HELLO.data(), SINGLETON_HELLO.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(SINGLETON_HELLO.size())) {
    return fail(std::strerror(errno));
  }
  ::close(fd);
  return std::nullopt;
}

// Another user's program on the old port is none of ours: it is not even connected to.
void ask_older_version_to_leave(int port) {
  // A port of zero or below turns this step off.
  if (port <= 0) return;
  std::ifstream in("/proc/net/tcp");
  std::stringstream text;
  text << in.rdbuf();
  bool ours = false;
  // One listener owned by this user is enough. If the table could not be read the text is empty,
  // no owner is found, and nothing is sent.
  for (unsigned long uid : loopback_listener_uids(text.str(), port)) ours = ours || uid == ::getuid();
  if (!ours) return;
  auto log = logger(LOG_MAIN);
  log->info("singleton: старіша версія слухає порт {} — прошу її вийти", port);
  if (auto error = send_tcp_hello(port)) {
    log->warn("singleton: не зміг з'єднатись зі старим процесом ({})", *error);
  }
}

}  // namespace

// Gives the lock with its socket, or nullopt when the holder does not leave in time; throws when
// the lock file or the socket cannot be opened.
std::optional<SingletonLock> acquire_singleton(const SingletonOptions& options) {
  const std::filesystem::path dir = runtime_dir();
  const std::filesystem::path lock_path = dir / "dorlix.lock";
  SingletonLock lock;
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold the
  // lock after this process ends. O_NOFOLLOW refuses a symbolic link in the file's place. The file
  // stays on disk afterwards: if it were deleted, two processes could each lock a different file
  // under the same name.
  lock.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock.lock_fd < 0) {
    throw std::runtime_error("Не можу відкрити " + lock_path.string() + ": " + std::strerror(errno));
  }
  bool locked = try_lock(lock.lock_fd);
  if (!locked) {
    auto log = logger(LOG_MAIN);
    log->info("singleton: порт зайнятий, прошу попередній інстанс вийти");
    const auto hello = exchange_command(std::string(HELLO_LINE), 2000, dir / "dorlix.sock", false);
    // A failed hello does not end the attempt, since the holder may be on its way out already.
    if (!hello.sent) log->warn("singleton: не зміг з'єднатись зі старим процесом ({})", hello.error);
    // The wait is at most retries times the pause: 50 tries 100 ms apart, for example, make 5 s.
    // It ends at the first try that gets the lock.
    for (int i = 0; i < options.retries && !locked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.retry_pause_ms));
      locked = try_lock(lock.lock_fd);
    }
    if (!locked) {
      log->error("singleton: попередній інстанс не звільнив порт за 5с");
      ::close(lock.lock_fd);
      return std::nullopt;
    }
    log->info("singleton: попередній інстанс вийшов, взяв порт");
  }
  try {
    // On failure the lock is given up before the error goes on, so another start is not kept out
    // by this one.
    lock.socket_fd = bind_command_socket(dir / "dorlix.sock");
  } catch (...) {
    ::close(lock.lock_fd);
    throw;
  }
  // Its result is only logged, as this instance already holds the lock and the socket.
  ask_older_version_to_leave(options.legacy_port);
  return lock;
}

void release_singleton(SingletonLock& lock) {
  // The socket goes first, while the lock still keeps a successor from binding its own.
  if (lock.socket_fd >= 0) ::close(lock.socket_fd);
  if (lock.lock_fd >= 0) ::close(lock.lock_fd);
  lock = {};
}

std::string_view desktop_command_line(DesktopCommand command) {
  for (const auto& [known, line] : COMMAND_LINES) {
    if (known == command) return line;
  }
  return {};
}

std::optional<DesktopCommand> parse_desktop_command(std::string_view line) {
  for (const auto& [command, known] : COMMAND_LINES) {
    if (known == line) return command;
  }
  return std::nullopt;
}

std::string_view outcome_word(CommandOutcome outcome) {
  for (const auto& [known, word] : OUTCOME_WORDS) {
    if (known == outcome) return word;
  }
  return {};
}

std::optional<CommandOutcome> parse_outcome_word(std::string_view word) {
  for (const auto& [outcome, known] : OUTCOME_WORDS) {
    if (known == word) return outcome;
  }
  return std::nullopt;
}

void set_desktop_command_sink(DesktopCommandSink sink) {
  std::lock_guard lock(desktop_sink_mutex);
  desktop_sink = std::move(sink);
}

// The hello must match exactly, and key commands are known by their prefix before desktop words
// are tried. The returned text is the reply: "ok", "bad-command", "no-sink", an outcome word, or
// empty for a hello and for unknown lines.
std::string answer_singleton_line(const std::string& line, const std::function<void()>& on_hello) {
  auto log = logger(LOG_MAIN);
  if (line == HELLO_LINE) {
    log->info("singleton: сигнал від нового інстансу, виходжу");
    on_hello();
    return "";
  }
  if (line.starts_with(KEY_COMMAND_PREFIX)) {
    const auto key = parse_key_command(line);
    if (!key) {
      log->debug("command socket: malformed key command ignored");
      return "bad-command";
    }
    if (deliver_command_key(key->keys, key->action, key->stamp_s)) return "ok";
    log->debug("command socket: key '{}' arrived with nobody to take it", key->keys);
    return "no-sink";
  }
  if (const auto command = parse_desktop_command(line)) {
    // Held while the sink runs, so set_desktop_command_sink returns only when no command is still
    // using the old sink. A sink must not call that function itself, as it would wait for its own
    // lock.
    std::lock_guard lock(desktop_sink_mutex);
    if (!desktop_sink) {
      log->info("command socket: '{}' came before the program could take it", line);
      return "no-sink";
    }
    const CommandOutcome outcome = desktop_sink(*command);
    log->info("command socket: '{}' -> {}", line, outcome_word(outcome));
    return std::string(outcome_word(outcome));
  }
  log->debug("singleton: чужий конект без вітання — ігнорую");
  return "";
}

std::unique_ptr<CommandServer> start_singleton_listener(const SingletonLock& lock, std::function<void()> on_hello) {
  // The handler takes on_hello over, so the caller need not keep it alive.
  auto server = std::make_unique<CommandServer>(
      lock.socket_fd,
      [on_hello = std::move(on_hello)](const std::string& line) { return answer_singleton_line(line, on_hello); });
  server->start();
  return server;
}

std::vector<unsigned long> loopback_listener_uids(std::string_view proc_net_tcp, int port) {
  // The kernel prints the address as the raw 32-bit word in host order: 0100007F on x86.
  char loopback_hex[9];
  // Eight hex digits and the closing zero fill the nine bytes. Formatting the network-order word
  // gives the kernel's spelling on machines of either byte order.
  std::snprintf(loopback_hex, sizeof(loopback_hex), "%08X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)));
  std::vector<unsigned long> uids;
  std::istringstream lines{std::string(proc_net_tcp)};
  std::string line;
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid_text;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid_text)) continue;
    const auto colon = local.find(':');
    // Keeps rows in state 0A, which is listening, at exactly 127.0.0.1. The heading row has no
    // colon in its second field and drops out here, as do listeners on all addresses.
    if (colon != 8 || strncasecmp(local.c_str(), loopback_hex, 8) != 0 || state != "0A") continue;
    unsigned local_port = 0;
    const char* port_end = local.data() + local.size();
    // The port is hexadecimal and must be used up to its last character: "0100007F:1F90" is port
    // 8080.
    auto parsed = std::from_chars(local.data() + colon + 1, port_end, local_port, 16);
    if (parsed.ec != std::errc() || parsed.ptr != port_end || local_port != static_cast<unsigned>(port)) continue;
    unsigned long uid = 0;
    const char* uid_end = uid_text.data() + uid_text.size();
    parsed = std::from_chars(uid_text.data(), uid_end, uid);
    if (parsed.ec != std::errc() || parsed.ptr != uid_end) continue;
    uids.push_back(uid);
  }
  return uids;
}

}  // namespace dorlix
