/*
 * Records what a delivery would show or wait for, and sets up the awkward conditions the tests
 * need. window_of and env_of wire a Seen into the callbacks the delivery code takes, so lines,
 * toasts and pauses land in vectors and a pause costs no time. The rest looks at the log and the
 * queue folder, or provides addresses that refuse or move a request. The callbacks hold references
 * and the environment a pointer, so the Seen and the Config must outlive them.
 */
#pragma once

#include "core/config.h"
#include "core/log.h"
#include "delivery/webhook.h"
#include "support/temp_dir.h"
#include "support/tls_receiver.h"
#include "support/webhook_checks.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace dorlix::test {

// What a meeting window and the toast would have shown.
struct Seen {
  // Held by the callbacks below while they write, as a delivery may run on another thread.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> toasts;
  std::vector<std::vector<ToastAction>> actions;
  std::vector<double> pauses;

  std::vector<std::string> copy_lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

inline MeetingLineSink window_of(Seen& seen) {
  return [&seen](const std::string& role, const std::string& text, const std::string& ts) {
    std::lock_guard lock(seen.mutex);
    // A timestamp such as 09:05:12 passes; another shape adds "|bad ts", which makes an exact
    // comparison of the line fail.
    seen.lines.push_back(role + "|" + text + (ts.size() == 8 && ts[2] == ':' && ts[5] == ':' ? "" : "|bad ts"));
  };
}

inline WebhookEnv env_of(const Config& cfg, const std::filesystem::path& data_dir, Seen& seen) {
  WebhookEnv env;
  env.cfg = &cfg;
  env.data_dir = data_dir;
  env.timeout_s = 5;
  env.sleep = [&seen](double s) {
    std::lock_guard lock(seen.mutex);
    seen.pauses.push_back(s);
  };
  env.toast = [&seen](const std::string& text, std::vector<ToastAction> actions) {
    std::lock_guard lock(seen.mutex);
    seen.toasts.push_back(text);
    seen.actions.push_back(std::move(actions));
  };
  return env;
}

inline std::vector<std::string> queue_files(const std::filesystem::path& data_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a missing folder or a plain file in its place gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(_webhook_queue_dir(data_dir), ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Everything the main logger writes while it lives.
class LogLines {
 public:
  // The ring keeps the last 256 lines; older ones drop out.
  LogLines() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    logger(LOG_MAIN)->sinks().push_back(sink_);
  }
  ~LogLines() {
    auto& sinks = logger(LOG_MAIN)->sinks();
    // The logger outlives this object and would go on feeding the sink.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::string all() const {
    std::string out;
    for (const auto& line : sink_->last_formatted()) out += line + "\n";
    return out;
  }
  bool has(const std::string& part) const { return all().find(part) != std::string::npos; }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A loopback port that refuses every connection: bound but never listening, so nothing else can
// take it while the test runs.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Port 0 from the zeroed struct lets the kernel pick a free port; getsockname then tells
    // which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/hook"; }

 private:
  int fd_;
  int port_ = 0;
};

// The receiver answers its own /hook with `status` pointing at `target`, and takes anything else.
inline void redirect_hook(TlsReceiver& receiver, int status, const std::string& target) {
  // Captured by value, because the handler runs after this call has returned.
  receiver.on([status, target](const Delivery& got, httplib::Response& res) {
    if (got.path == "/hook") res.set_redirect(target, status);
  });
}

inline std::string moved_url(const TlsReceiver& receiver) {
  return "https://127.0.0.1:" + std::to_string(receiver.port()) + "/moved";
}

}  // namespace dorlix::test
