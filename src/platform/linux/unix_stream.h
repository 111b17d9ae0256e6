#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dorlix {

using IpcClock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll(); 0 once it has passed.
inline int ms_left(IpcClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - IpcClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The peer broke the exchange: connection refused or closed, time-out, malformed framing.
class IpcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A connected Unix stream socket, non-blocking underneath; every read and write has a deadline
// so a peer that stops answering never holds the caller. Closed when the object goes.
class UnixStream {
 public:
  UnixStream() = default;
  ~UnixStream();
  UnixStream(UnixStream&& other) noexcept;
  UnixStream& operator=(UnixStream&& other) noexcept;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  // Throws IpcError when nobody listens there or the path cannot be a socket address.
  static UnixStream connect(const std::string& path, std::chrono::milliseconds timeout);
  // Takes an already connected descriptor (tests use socketpair).
  static UnixStream adopt(int fd);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  void write_all(std::string_view data, std::chrono::milliseconds timeout);
  // Exactly `size` bytes, or IpcError (closed early, time-out).
  void read_exact(char* out, std::size_t size, std::chrono::milliseconds timeout);
  // Everything until the peer closes; IpcError past `max_bytes` or the time-out.
  std::string read_to_end(std::size_t max_bytes, std::chrono::milliseconds timeout);
  // Bytes already waiting to be read, without blocking.
  bool has_pending_input() const;
  // Whatever has arrived, up to `max_bytes`, without waiting; IpcError once the peer closed.
  std::string read_available(std::size_t max_bytes);

 private:
  explicit UnixStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace dorlix
