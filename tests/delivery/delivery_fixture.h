#pragma once

#include "core/config.h"
#include "delivery/webhook.h"
#include "support/temp_dir.h"
#include "support/tls_receiver.h"
#include "support/webhook_checks.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace dorlix::test {

// What a meeting window and the toast would have shown.
struct Seen {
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
  for (const auto& entry : std::filesystem::directory_iterator(_webhook_queue_dir(data_dir), ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace dorlix::test
