#include "app/singleton.h"

#include "core/log.h"
#include "core/threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>

namespace dorlix {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::optional<int> try_bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Reuse lets us rebind over a predecessor's TIME_WAIT; Linux still refuses a port someone
  // is listening on, which is what makes the lock exclusive.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  auto addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// Connects with a time-out, sends the hello and closes. Returns an error text on failure.
std::optional<std::string> send_hello(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  auto fail = [&](std::string why) {
    ::close(fd);
    return std::optional<std::string>(std::move(why));
  };
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS) return fail(std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) <= 0) return fail("timed out");
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return fail(std::strerror(so_error));
  }
  ::fcntl(fd, F_SETFL, flags);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (::send(fd, SINGLETON_HELLO.data(), SINGLETON_HELLO.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(SINGLETON_HELLO.size())) {
    return fail(std::strerror(errno));
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

bool read_hello(int connection_fd) {
  timeval tv{2, 0};
  ::setsockopt(connection_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buffer[20];
  ssize_t got = ::recv(connection_fd, buffer, sizeof(buffer), 0);
  if (got <= 0) return false;  // nothing, a time-out or a read error all count as no hello
  return std::string_view(buffer, static_cast<std::size_t>(got)) == SINGLETON_HELLO;
}

std::optional<int> acquire_singleton(const SingletonOptions& options) {
  if (auto fd = try_bind(options.port)) return fd;
  auto log = logger(LOG_MAIN);
  log->info("singleton: порт зайнятий, прошу попередній інстанс вийти");
  if (auto error = send_hello(options.port)) {
    log->warn("singleton: не зміг з'єднатись зі старим процесом ({})", *error);
  }
  for (int i = 0; i < options.retries; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.retry_pause_ms));
    if (auto fd = try_bind(options.port)) {
      log->info("singleton: попередній інстанс вийшов, взяв порт");
      return fd;
    }
  }
  log->error("singleton: попередній інстанс не звільнив порт за 5с");
  return std::nullopt;
}

void start_singleton_listener(int socket_fd, std::function<void()> on_hello) {
  start_background("singleton", [socket_fd, on_hello = std::move(on_hello)] {
    auto log = logger(LOG_MAIN);
    for (;;) {
      int conn = ::accept4(socket_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const bool hello = read_hello(conn);
      ::close(conn);
      if (!hello) {
        log->debug("singleton: чужий конект без вітання — ігнорую");
        continue;
      }
      log->info("singleton: сигнал від нового інстансу, виходжу");
      on_hello();
    }
  });
}

}  // namespace dorlix
