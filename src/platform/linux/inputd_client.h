#pragma once

#include "platform/inputd_keys.h"
#include "platform/linux/unix_stream.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace dorlix {

// One line the helper sent on its own, or the end of the connection.
struct InputdEvent {
  enum class Kind { key = 1, state, lost };
  Kind kind = Kind::key;
  int code = 0;
  bool down = false;
  double at_s = 0;      // the key's own time, wall clock; 0 = now
  bool active = false;  // for state
  std::string reason;   // for lost
};

// The socket to the helper and the thread that reads it. Answers reach their requests in order;
// key and state lines, and the end of the connection, go to the one sink.
class InputdClient {
 public:
  using Sink = std::function<void(const InputdEvent&)>;
  // The answer line, or nothing when the connection ended before it came.
  using OnAnswer = std::function<void(const std::optional<std::string>&)>;

  InputdClient(std::string socket_path, std::function<void(const std::string&)> toast,
               std::chrono::milliseconds timeout);
  ~InputdClient();
  InputdClient(const InputdClient&) = delete;
  InputdClient& operator=(const InputdClient&) = delete;

  // Connects and reads the greeting unless connected; std::runtime_error when that fails.
  void connect();
  bool connected() const { return connected_; }
  bool uinput() const { return uinput_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends one request; `on_answer` runs on the reader thread. False when not connected or the
  // write failed (then `on_answer` is never called). Never waits longer than the timeout.
  bool send(const std::string& line, OnAnswer on_answer);
  // The answer within the timeout; nothing when none came. Never call from the sink.
  std::optional<std::string> request(const std::string& line);

  // Returns a token for clear_sink; a newer sink replaces an older one.
  int set_sink(Sink sink);
  void clear_sink(int token);

  void toast(const std::string& text) const;
  // True the first time `what` is asked about, so a notice is shown once per program run.
  bool first_time(const std::string& what);

 private:
  void run(int fd);
  void handle_line(const std::string& line);
  void deliver(const InputdEvent& event);

  const std::string path_;
  const std::function<void(const std::string&)> toast_;
  const std::chrono::milliseconds timeout_;

  std::mutex connect_mutex_;
  mutable std::mutex mutex_;  // stream_, pending_
  UnixStream stream_;
  std::deque<OnAnswer> pending_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> uinput_{false};
  std::atomic<bool> closing_{false};
  std::thread reader_;

  std::recursive_mutex sink_mutex_;
  Sink sink_;
  int sink_token_ = 0;

  std::mutex told_mutex_;
  std::vector<std::string> told_;
};

}  // namespace dorlix
