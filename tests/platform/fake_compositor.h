#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dorlix::test {

// A Unix socket server on its own thread that hands each connection's bytes to a handler.
// kill() is the compositor crashing: every connection closed, the socket file removed.
class FakeUnixServer {
 public:
  // Called with the bytes a client sent so far (it consumes what it used) and a writer to that
  // client; returns false to close the connection.
  using Handler =
      std::function<bool(int client, std::string& input, const std::function<void(const std::string&)>& write)>;

  FakeUnixServer(std::filesystem::path path, Handler handler);
  ~FakeUnixServer();
  void start();
  void kill();
  bool alive() const { return listen_fd_ >= 0; }
  // Sends to every client the predicate picks (on the server's thread).
  void broadcast(const std::function<bool(int client)>& pick, const std::string& bytes);
  std::size_t clients();
  // Told on the server's thread when a client's connection ends (its number may be reused).
  std::function<void(int client)> on_close;

 private:
  void run();
  void post(std::function<void()> task);

  std::filesystem::path path_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  std::map<int, std::string> inputs_;  // the server's thread only
  std::size_t client_count_ = 0;
};

// Records what a client asked for and lets a test wait for it.
class CommandLog {
 public:
  void add(const std::string& command);
  std::vector<std::string> all();
  void clear();
  // True once at least `count` commands arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> commands_;
};

// Sway's IPC (the i3 wire format): GET_VERSION, SUBSCRIBE, GET_TREE and RUN_COMMAND, whose
// commands it records and answers with success unless a refusal matches.
class FakeSway {
 public:
  enum class Fault { none = 1, bad_magic, longer_than_header, huge_length, not_json, silent, close };

  explicit FakeSway(std::filesystem::path path);
  void start() { server_.start(); }
  void kill() { server_.kill(); }

  CommandLog commands;
  // RUN_COMMAND payloads containing this text are answered success:false.
  void refuse(const std::string& containing);
  // The next replies (of one message type, or all) are broken this way.
  void set_fault(Fault fault, std::optional<uint32_t> only_type = std::nullopt);
  void set_tree(const std::string& json);
  // An event to every subscribed client.
  void send_event(uint32_t type, const std::string& payload);
  std::size_t subscribers();

 private:
  bool handle(int client, std::string& input, const std::function<void(const std::string&)>& write);

  std::mutex mutex_;
  std::string refused_;
  Fault fault_ = Fault::none;
  std::optional<uint32_t> fault_type_;
  std::string tree_ = "{}";
  std::vector<int> subscribed_;
  FakeUnixServer server_;
};

// Hyprland's request socket (one request per connection, then closed) and its event socket.
class FakeHyprland {
 public:
  // Makes <runtime_dir>/hypr/<signature>/.socket.sock and .socket2.sock.
  FakeHyprland(const std::filesystem::path& runtime_dir, const std::string& signature);
  void start();
  void kill();

  CommandLog requests;
  void refuse(const std::string& containing);
  void set_active_window(const std::string& json);
  void send_event(const std::string& line);

 private:
  std::mutex mutex_;
  std::string refused_;
  std::string active_window_ = "{}";
  FakeUnixServer requests_server_;
  FakeUnixServer events_server_;
};

}  // namespace dorlix::test
