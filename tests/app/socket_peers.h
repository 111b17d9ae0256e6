/*
 * Opens plain Unix and loopback TCP sockets without the program's own client and server code, so a
 * test can play a hung program, a stranger or an older version. The helpers that open a socket
 * give -1 on failure and keep nothing open; otherwise the descriptor is the caller's to close.
 * read_all leaves its descriptor open.
 */
#pragma once

// Plain sockets for the tests of the lock and the command socket: the peers a test plays.

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace dorlix::test {

inline int connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address and the one byte held back keep the path zero-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

inline int listen_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening TCP socket on 127.0.0.1 and its port.
inline std::pair<int, int> listen_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(addr);
  // The port was left at 0, so the kernel picks a free one and getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(addr.sin_port)};
}

// Everything a peer sends before it closes, up to `timeout_ms`.
inline std::string read_all(int fd, int timeout_ms) {
  std::string got;
  char buffer[256];
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit covers the whole read, not each piece: with 2000 ms, after 300 ms at most 1700
    // remain.
    const int left = timeout_ms - static_cast<int>(timer.elapsed());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return got;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace dorlix::test
