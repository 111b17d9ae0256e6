#pragma once

#include "support/temp_dir.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dorlix::test {

// One request as the receiver got it: the raw body and the headers.
struct Delivery {
  std::string path;
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

// A webhook receiver over real TLS on 127.0.0.1, with a certificate made by `openssl req` and
// trusted through DORLIX_CA_FILE. It can go down and come back on the same port, answer any
// status, redirect, or hold a request until released.
class TlsReceiver {
 public:
  using Handler = std::function<void(const Delivery&, httplib::Response&)>;

  TlsReceiver() {
    cert_ = dir_ / "cert.pem";
    key_ = dir_ / "key.pem";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                                " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key_.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    ::setenv("DORLIX_CA_FILE", cert_.c_str(), 1);
    start();
  }

  ~TlsReceiver() {
    release();
    stop();
  }

  TlsReceiver(const TlsReceiver&) = delete;
  TlsReceiver& operator=(const TlsReceiver&) = delete;

  // Refused connections from here on, until start().
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  // Up again, on the port it had before.
  void start() {
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    if (!server_->is_valid()) throw std::runtime_error("TLS server not valid");
    if (max_body_ > 0) server_->set_payload_max_length(max_body_);
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    if (port_ == 0) {
      port_ = server_->bind_to_any_port("127.0.0.1");
    } else if (!server_->bind_to_port("127.0.0.1", port_)) {
      throw std::runtime_error("port taken");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Bodies above this get 413 from the server itself; takes effect at the next start().
  void set_max_body(std::size_t bytes) { max_body_ = bytes; }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  int port() const { return port_; }

  void on(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void answer(int status) {
    on([status](const Delivery&, httplib::Response& res) { res.status = status; });
  }
  // Holds every request until release() (or 10 s).
  void hold() {
    on([this](const Delivery&, httplib::Response& res) {
      std::unique_lock lock(hold_mutex_);
      hold_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.status = 200;
    });
  }
  void release() {
    std::lock_guard lock(hold_mutex_);
    released_ = true;
    hold_cv_.notify_all();
  }

  std::vector<Delivery> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (received().size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    const Delivery got{req.path, req.body, req.headers};
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(got);
      handler = handler_;
    }
    res.status = 200;
    if (handler) handler(got, res);
  }

  TempDir dir_;
  std::filesystem::path cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::size_t max_body_ = 0;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<Delivery> received_;
  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

}  // namespace dorlix::test
