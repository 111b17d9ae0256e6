#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace dorlix {

inline constexpr int SINGLETON_PORT = 49223;
// 20 bytes: the text and one line feed. Nothing else is ever sent; there is no reply.
inline constexpr std::string_view SINGLETON_HELLO = "DORLIX-SINGLETON-v1\n";

struct SingletonOptions {
  int port = SINGLETON_PORT;
  int retries = 25;
  int retry_pause_ms = 200;
};

// Binds 127.0.0.1:port, asking a running instance to leave first when the port is taken.
// Returns the listening socket, or nothing when the older instance did not let go.
std::optional<int> acquire_singleton(const SingletonOptions& options = {});

// Thread "singleton": accepts connections; the exact hello calls on_hello (which ends the
// process), anything else is closed and ignored. Ends when accepting fails.
void start_singleton_listener(int socket_fd, std::function<void()> on_hello);

// One connection's worth of the protocol, for the listener: true when the peer sent the hello.
bool read_hello(int connection_fd);

}  // namespace dorlix
