#pragma once

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dorlix::test {

// Groq's chat endpoint, which several services' fakes answer.
inline constexpr const char* GROQ_CHAT_PATH = "/openai/v1/chat/completions";

// What the fake service saw of one request.
struct Received {
  std::string method;
  std::string path;
  std::string body;  // empty for multipart requests: see `fields` and `files`
  httplib::Headers headers;
  std::map<std::string, std::string> fields;                // multipart text fields
  std::map<std::string, httplib::MultipartFormData> files;  // multipart file parts

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

// A real HTTP server on 127.0.0.1 and a free port, answering from routes a test sets, and
// recording every request it got.
class FakeService {
 public:
  using Handler = std::function<void(const Received&, httplib::Response&)>;

  FakeService() : FakeService(0) {}

  // On a port of the test's choosing: a service that comes back where it was refused before.
  explicit FakeService(int port) {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    } else {
      throw std::runtime_error("port " + std::to_string(port) + " is taken");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // A loopback port nothing listens on, at least for now: connections to it are refused.
  static int refused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
  }

  ~FakeService() {
    release_hangs();
    server_.stop();
    thread_.join();
  }

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[method + " " + path] = std::move(handler);
  }

  // A route that answers one JSON body with a status.
  void reply(const std::string& method, const std::string& path, int status, const std::string& body,
             const std::string& type = "application/json") {
    on(method, path, [=](const Received&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type.c_str());
    });
  }

  // A route that never answers until the service goes away (or 10 s pass).
  void hang(const std::string& method, const std::string& path) {
    on(method, path, [this](const Received&, httplib::Response& res) {
      std::unique_lock lock(hang_mutex_);
      hang_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.status = 200;
    });
  }

  void release_hangs() {
    std::lock_guard lock(hang_mutex_);
    released_ = true;
    hang_cv_.notify_all();
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // The most requests whose handlers ran at the same time.
  int max_in_flight() const {
    std::lock_guard lock(flight_mutex_);
    return max_in_flight_;
  }

  // For a handler that holds its request until `count` requests are in flight at once, so that
  // overlap shows; false when that did not happen within `timeout`.
  bool wait_for_in_flight(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(flight_mutex_);
    return flight_cv_.wait_for(lock, timeout, [&] { return in_flight_ >= count; });
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Received got;
    got.method = req.method;
    got.path = req.path;
    got.headers = req.headers;
    if (req.is_multipart_form_data()) {
      for (const auto& [name, part] : req.files) {
        if (part.filename.empty()) {
          got.fields[name] = part.content;
        } else {
          got.files[name] = part;
        }
      }
    } else {
      got.body = req.body;
    }
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(got);
      auto it = routes_.find(req.method + " " + req.path);
      if (it != routes_.end()) handler = it->second;
    }
    if (handler) {
      InFlight counted(*this);
      handler(got, res);
    } else {
      res.status = 404;
      res.set_content("{\"detail\": \"no route\"}", "application/json");
    }
  }

  // Counts a request while its handler runs.
  class InFlight {
   public:
    explicit InFlight(FakeService& svc) : svc_(svc) { change(+1); }
    ~InFlight() { change(-1); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    void change(int by) {
      std::lock_guard lock(svc_.flight_mutex_);
      svc_.in_flight_ += by;
      svc_.max_in_flight_ = std::max(svc_.max_in_flight_, svc_.in_flight_);
      svc_.flight_cv_.notify_all();
    }
    FakeService& svc_;
  };

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<Received> received_;
  mutable std::mutex flight_mutex_;
  std::condition_variable flight_cv_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::mutex hang_mutex_;
  std::condition_variable hang_cv_;
  bool released_ = false;
};

}  // namespace dorlix::test
