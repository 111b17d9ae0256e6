#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QObject;
class QThread;

namespace dorlix::test {

// Runs Qt objects on a thread of their own with an event loop, as a separate process would.
class QtThread {
 public:
  QtThread();
  ~QtThread();
  // Runs `work` on the thread and waits for it.
  void run(const std::function<void()>& work);
  // Queues `work` on the thread without waiting.
  void post(std::function<void()> work);
  QObject* context() const { return context_; }

 private:
  std::unique_ptr<QThread> thread_;
  QObject* context_ = nullptr;
};

// The streaming recognition service on 127.0.0.1: checks nothing itself but records, per
// connection, the request path and query, the Authorization header, the binary bytes and every
// text frame byte for byte; sends what the test scripts and drops connections on demand.
class FakeDeepgram {
 public:
  struct Connection {
    std::string path;
    std::string query;
    std::string authorization;
    std::size_t binary_bytes = 0;
    std::string audio;  // the bytes themselves, when kept
    std::vector<std::string> texts;
    bool open = true;
  };

  // `keep_audio`: keep the binary bytes, not only their count.
  explicit FakeDeepgram(bool keep_audio = false);
  ~FakeDeepgram();
  FakeDeepgram(const FakeDeepgram&) = delete;
  FakeDeepgram& operator=(const FakeDeepgram&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  std::vector<Connection> connections() const;
  std::size_t count() const;
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The index of the newest connection whose query has `sample_rate=<rate>`, or -1.
  int newest_at_rate(int rate) const;

  // A text frame to connection `index` (in order of arrival).
  void send(std::size_t index, const std::string& text);
  void send_binary(std::size_t index, const std::string& bytes);
  // Aborts connection `index`, or every open one.
  void drop(std::size_t index);
  void drop_all();
  // Every later connection is closed right after its handshake.
  void set_close_on_connect(bool close);
  // Frames connection `index` holds back until the client asks it to finalize, then sends after
  // `delay`; as the service commits the last words of a stream only then.
  void answer_finalize(std::size_t index, std::vector<std::string> frames,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Whether a CloseStream request is answered by closing, as the service does (the default);
  // false plays a service that never answers it.
  void set_close_on_close_stream(bool close);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A TCP listener on 127.0.0.1 that accepts and then either never answers the handshake or
// answers it with `reply` (for example a 401).
class SilentHandshakeServer {
 public:
  explicit SilentHandshakeServer(std::string reply = {});
  ~SilentHandshakeServer();
  int port() const { return port_; }
  std::string base_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::size_t accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A streaming service behind a slow uplink: it accepts the handshake, answers nothing and reads
// `bytes_per_second` at most from each connection. Its socket buffers are kept small, so what it has not read stays
// with the sender.
class SlowDeepgram {
 public:
  explicit SlowDeepgram(int bytes_per_second);
  ~SlowDeepgram();
  SlowDeepgram(const SlowDeepgram&) = delete;
  SlowDeepgram& operator=(const SlowDeepgram&) = delete;
  std::string base_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  // Connections whose handshake was answered.
  std::size_t count() const;
  // Bytes read after the handshakes, over all connections.
  std::size_t read_bytes() const;
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port();

}  // namespace dorlix::test
