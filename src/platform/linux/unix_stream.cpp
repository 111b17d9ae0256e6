/*
 * Gives callers blocking-style socket calls with time limits on top of a non-blocking descriptor.
 * The timed reads and writes try the system call first, sleep in wait_for only when it answers
 * EAGAIN, then try again, all against one deadline fixed at the start. Failures and time-outs
 * surface as IpcError. The object owns its descriptor, with -1 meaning none, and connect and adopt
 * are where a descriptor enters it.
 */
#include "platform/linux/unix_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace dorlix {
namespace {

using Clock = IpcClock;

// Waits until the descriptor is ready for `events`; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // The deadline is absolute, so a wait interrupted by a signal resumes with the rest: of 500
    // ms, a signal after 200 leaves about 300.
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, ms_left(deadline));
    // An error or hang-up counts as ready too; the caller's next system call reports the cause.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw IpcError(std::string("poll: ") + std::strerror(errno));
  }
}

}  // namespace

UnixStream::~UnixStream() { close(); }

// The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
UnixStream::UnixStream(UnixStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UnixStream::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close, or the destructor after it, do nothing.
  fd_ = -1;
}

UnixStream UnixStream::adopt(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return UnixStream(fd);
}

UnixStream UnixStream::connect(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux including the terminating zero, so a path of 107 characters
  // is the longest accepted.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) throw IpcError("not a usable socket path: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The stream owns the socket from here on, so the throws below close it.
  UnixStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!stream.is_open()) throw IpcError(std::string("socket: ") + std::strerror(errno));
  const auto deadline = Clock::now() + timeout;
  while (::connect(stream.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == EINTR) continue;
    // A full backlog answers EAGAIN on a non-blocking Unix socket instead of queueing us.
    if (errno == EAGAIN) {
      if (ms_left(deadline) == 0) throw IpcError("connect " + path + ": timed out");
      ::usleep(20000);
      continue;
    }
    if (errno == EINPROGRESS) {
      // Writable means only that the attempt has finished; SO_ERROR tells whether it succeeded.
      if (!wait_for(stream.fd_, POLLOUT, deadline)) throw IpcError("connect " + path + ": timed out");
      int so_error = 0;
      socklen_t size = sizeof(so_error);
      ::getsockopt(stream.fd_, SOL_SOCKET, SO_ERROR, &so_error, &size);
      if (so_error != 0) throw IpcError("connect " + path + ": " + std::strerror(so_error));
      break;
    }
    throw IpcError("connect " + path + ": " + std::strerror(errno));
  }
  return stream;
}

void UnixStream::write_all(std::string_view data, std::chrono::milliseconds timeout) {
  if (fd_ < 0) throw IpcError("not connected");
  // One deadline covers the whole buffer, so a peer that takes a few bytes at a time cannot
  // stretch the call.
  const auto deadline = Clock::now() + timeout;
  std::size_t written = 0;
  while (written < data.size()) {
    // MSG_NOSIGNAL: a peer gone away must be an error here, not SIGPIPE for the whole program.
    const ssize_t n = ::send(fd_, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd_, POLLOUT, deadline)) throw IpcError("write timed out");
    } else {
      throw IpcError(std::string("write: ") + (n < 0 ? std::strerror(errno) : "connection closed"));
    }
  }
}

void UnixStream::read_exact(char* out, std::size_t size, std::chrono::milliseconds timeout) {
  if (fd_ < 0) throw IpcError("not connected");
  const auto deadline = Clock::now() + timeout;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd_, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // A close between messages reads differently from one that cuts a message short; `got` tells
      // them apart.
      throw IpcError(got == 0 ? "connection closed" : "connection closed in the middle of a message");
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd_, POLLIN, deadline)) throw IpcError("read timed out");
    } else {
      throw IpcError(std::string("read: ") + std::strerror(errno));
    }
  }
}

std::string UnixStream::read_to_end(std::size_t max_bytes, std::chrono::milliseconds timeout) {
  if (fd_ < 0) throw IpcError("not connected");
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n > 0) {
      // Checked before appending, so the result never exceeds the limit: with 8192 bytes held and
      // a limit of 10000, a chunk of 1808 fits and 1809 throws.
      if (out.size() + static_cast<std::size_t>(n) > max_bytes) throw IpcError("reply larger than expected");
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd_, POLLIN, deadline)) throw IpcError("read timed out");
    } else {
      throw IpcError(std::string("read: ") + std::strerror(errno));
    }
  }
}

std::string UnixStream::read_available(std::size_t max_bytes) {
  if (fd_ < 0) throw IpcError("not connected");
  std::string out(max_bytes, '\0');
  while (true) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) {
      // One successful recv is enough; whatever did not fit stays in the socket for the next call.
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    if (n == 0) throw IpcError("connection closed");
    if (errno == EINTR) continue;
    // An empty string means nothing has arrived yet, while a closed peer throws.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    throw IpcError(std::string("read: ") + std::strerror(errno));
  }
}

bool UnixStream::has_pending_input() const {
  if (fd_ < 0) return false;
  char byte;
  // MSG_PEEK leaves the byte for the next read. A closed peer gives 0 and an idle one -1, so both
  // answer false.
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace dorlix
