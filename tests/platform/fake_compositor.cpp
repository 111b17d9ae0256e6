/*
 * Runs small Unix socket servers inside the test process that answer like the sway and Hyprland
 * IPC sockets. Each FakeUnixServer has one thread that polls a wake pipe, the listening socket and
 * its clients, and that thread alone touches the per-client input buffers. Other threads reach it
 * by posting tasks, which is how broadcasts and shutdown work. Received bytes go to a handler that
 * consumes complete requests, writes replies and returns false to have the client closed. FakeSway
 * and FakeHyprland supply the handlers and guard their adjustable answers with their own mutex,
 * since tests change them while the server runs.
 */
#include "fake_compositor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace dorlix::test {

FakeUnixServer::FakeUnixServer(std::filesystem::path path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

FakeUnixServer::~FakeUnixServer() { kill(); }

void FakeUnixServer::start() {
  // A second start on a running server does nothing; after kill() the descriptor is -1 again, so
  // the server can be restarted on the same path.
  if (listen_fd_ >= 0) return;
  std::filesystem::create_directories(path_.parent_path());
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero from addr{}, so the path is
  // always terminated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake server cannot listen on " + path_.string());
  }
  // The read end must not block, because run() reads until the pipe is empty.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
  thread_ = std::thread([this] { run(); });
}

// Must not be called from the server thread, which would then join itself. The descriptors are
// closed only after the join, as the loop polls them until it ends.
void FakeUnixServer::kill() {
  if (listen_fd_ < 0) return;
  post({});  // an empty task ends the loop
  thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::unlink(path_.c_str());
  for (int& fd : wake_) {
    ::close(fd);
    fd = -1;
  }
}

void FakeUnixServer::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // The task is queued before the byte is written, so the woken loop finds it. A failed write on a
  // full pipe does no harm, because a wake-up is already pending.
  const char byte = 'x';
  [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
}

void FakeUnixServer::broadcast(const std::function<bool(int)>& pick, const std::string& bytes) {
  if (listen_fd_ < 0) return;
  // Captures copies because the task runs later on the server thread; when broadcast() returns,
  // the bytes may not have been sent yet.
  post([this, pick, bytes] {
    for (const auto& [client, input] : inputs_) {
      if (pick(client)) [[maybe_unused]]
        auto sent = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  });
}

std::size_t FakeUnixServer::clients() {
  std::lock_guard lock(mutex_);
  // A snapshot published at the end of each loop pass, since inputs_ itself may not be read from
  // other threads.
  return client_count_;
}

void FakeUnixServer::run() {
  auto close_client = [this](int client) {
    // Called before the descriptor is closed, so that its number cannot be reused while a
    // subscription is still recorded for it.
    if (on_close) on_close(client);
    ::close(client);
    inputs_.erase(client);
  };
  while (true) {
    // Rebuilt on each pass: slot 0 is the wake pipe, slot 1 the listener, and clients start at 2.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& [client, input] : inputs_) fds.push_back({client, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof(drain)) > 0) {
      }
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        // Swapping the queue out lets tasks run without the lock, so a task may itself post.
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) {
        // Tasks queued before the empty one have already run; any behind it are dropped.
        if (!task) {
          while (!inputs_.empty()) close_client(inputs_.begin()->first);
          std::lock_guard lock(mutex_);
          client_count_ = 0;
          return;
        }
        task();
      }
    }
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Indexing creates the empty buffer; the client is polled from the next pass on.
      if (client >= 0) inputs_[client];
    }
    // Walks the poll list rather than inputs_, because close_client erases from that map.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int client = fds[i].fd;
      char buffer[4096];
      const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        close_client(client);
        continue;
      }
      // Bytes pile up here until the handler removes them, so a request split over several reads
      // is still seen whole.
      std::string& input = inputs_[client];
      input.append(buffer, static_cast<std::size_t>(n));
      const auto write = [client](const std::string& bytes) {
        [[maybe_unused]] auto sent = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      };
      if (!handler_(client, input, write)) close_client(client);
    }
    std::lock_guard lock(mutex_);
    client_count_ = inputs_.size();
  }
}

void CommandLog::add(const std::string& command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(command);
  changed_.notify_all();
}

std::vector<std::string> CommandLog::all() {
  std::lock_guard lock(mutex_);
  return commands_;
}

void CommandLog::clear() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

bool CommandLog::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is checked before waiting, so commands that have already arrived count; false
  // means the timeout passed first.
  return changed_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
}

namespace {

// The fake's own encoder, so that a fault in the product's would not cancel out.
std::string i3_message(const std::string& magic, uint32_t length, uint32_t type, const std::string& payload) {
  std::string out = magic;
  // Length is a separate argument so that a fault can send a header that disagrees with its
  // payload. Both numbers go out in native byte order after the 6-byte magic, making a 14-byte
  // header.
  out.append(reinterpret_cast<const char*>(&length), 4);
  out.append(reinterpret_cast<const char*>(&type), 4);
  return out + payload;
}

}  // namespace

FakeSway::FakeSway(std::filesystem::path path)
    : server_(std::move(path),
              [this](int client, std::string& input, const auto& write) { return handle(client, input, write); }) {
  server_.on_close = [this](int client) {
    std::lock_guard lock(mutex_);
    std::erase(subscribed_, client);
  };
}

void FakeSway::refuse(const std::string& containing) {
  std::lock_guard lock(mutex_);
  // An empty string turns refusal off.
  refused_ = containing;
}

void FakeSway::set_fault(Fault fault, std::optional<uint32_t> only_type) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
  // Without a type the fault applies to every request.
  fault_type_ = only_type;
}

void FakeSway::set_tree(const std::string& json) {
  std::lock_guard lock(mutex_);
  tree_ = json;
}

std::size_t FakeSway::subscribers() {
  std::lock_guard lock(mutex_);
  return subscribed_.size();
}

void FakeSway::send_event(uint32_t type, const std::string& payload) {
  server_.broadcast(
      [this](int client) {
        // Runs on the server thread, so the list is checked when the event is sent, not when the
        // test asks for it.
        std::lock_guard lock(mutex_);
        return std::find(subscribed_.begin(), subscribed_.end(), client) != subscribed_.end();
      },
      i3_message("i3-ipc", static_cast<uint32_t>(payload.size()), type, payload));
}

bool FakeSway::handle(int client, std::string& input, const std::function<void(const std::string&)>& write) {
  // One read may hold several messages, hence the loop; with fewer than 14 bytes there is no full
  // header yet.
  while (input.size() >= 14) {
    uint32_t length = 0;
    uint32_t type = 0;
    std::memcpy(&length, input.data() + 6, 4);
    std::memcpy(&type, input.data() + 10, 4);
    if (input.compare(0, 6, "i3-ipc") != 0) return false;
    // Keeps the partial message for the next read: a payload of 5 needs 19 bytes in the buffer.
    if (input.size() < 14 + length) return true;
    const std::string payload = input.substr(14, length);
    input.erase(0, 14 + length);

    std::string reply;
    Fault fault = Fault::none;
    {
      std::lock_guard lock(mutex_);
      if (!fault_type_ || *fault_type_ == type) fault = fault_;
      if (type == 7) {
        reply = R"({"human_readable":"1.7-fake","variant":"sway","major":1,"minor":7,"patch":0})";
      } else if (type == 2) {
        reply = R"({"success":true})";
        // The payload is not examined, so a subscriber gets events of every type. Subscribing
        // twice adds two entries, and both go when the client closes.
        subscribed_.push_back(client);
      } else if (type == 4) {
        reply = tree_;
      } else if (type == 0) {
        if (!refused_.empty() && payload.find(refused_) != std::string::npos) {
          reply = R"([{"success":false,"parse_error":false,"error":"refused by the test"}])";
        } else {
          reply = R"([{"success":true}])";
        }
      } else {
        reply = R"({"success":false})";
      }
    }
    // Logged even when refused or faulty, and before the reply, so a client that has its answer
    // can rely on the entry being there.
    if (type == 0) commands.add(payload);
    if (fault == Fault::none) write(i3_message("i3-ipc", static_cast<uint32_t>(reply.size()), type, reply));
    if (fault == Fault::bad_magic) write(i3_message("i3-ipX", static_cast<uint32_t>(reply.size()), type, reply));
    if (fault == Fault::longer_than_header) {
      // The header counts only the real reply: an accepted command announces 18 bytes, but 36
      // follow, and the surplus stays in the reader's stream.
      write(i3_message("i3-ipc", static_cast<uint32_t>(reply.size()), type, reply + "[{\"success\":true}]"));
    }
    // Promises 2147483647 bytes and sends none.
    if (fault == Fault::huge_length) write(i3_message("i3-ipc", 0x7fffffffu, type, ""));
    if (fault == Fault::not_json) {
      const std::string junk = "this is not json";
      write(i3_message("i3-ipc", static_cast<uint32_t>(junk.size()), type, junk));
    }
    if (fault == Fault::close) return false;
  }
  return true;
}

FakeHyprland::FakeHyprland(const std::filesystem::path& runtime_dir, const std::string& signature)
    : requests_server_(runtime_dir / "hypr" / signature / ".socket.sock",
                       [this](int, std::string& input, const auto& write) {
                         // Whatever has arrived is taken as one whole request, with no framing.
                         const std::string request = input;
                         input.clear();
                         std::string reply = "ok";
                         {
                           std::lock_guard lock(mutex_);
                           if (request == "j/activewindow") {
                             reply = active_window_;
                           } else if (request == "/version") {
                             // The two fixed queries are matched first, so refuse() cannot affect
                             // them.
                             reply = "Hyprland (fake)";
                           } else if (!refused_.empty() && request.find(refused_) != std::string::npos) {
                             reply = "refused by the test";
                           }
                         }
                         requests.add(request);
                         write(reply);
                         // Closing after each reply marks its end for the client.
                         return false;
                       }),
      events_server_(runtime_dir / "hypr" / signature / ".socket2.sock", [](int, std::string& input, const auto&) {
        // Input on the event socket is discarded, and the connection stays open for broadcasts.
        input.clear();
        return true;
      }) {}

void FakeHyprland::start() {
  requests_server_.start();
  events_server_.start();
}

void FakeHyprland::kill() {
  requests_server_.kill();
  events_server_.kill();
}

void FakeHyprland::refuse(const std::string& containing) {
  std::lock_guard lock(mutex_);
  refused_ = containing;
}

void FakeHyprland::set_active_window(const std::string& json) {
  std::lock_guard lock(mutex_);
  active_window_ = json;
}

void FakeHyprland::send_event(const std::string& line) {
  // Events are lines, so the newline is added here and callers leave it out.
  events_server_.broadcast([](int) { return true; }, line + "\n");
}

}  // namespace dorlix::test
