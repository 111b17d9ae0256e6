#pragma once

#include "core/json.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace dorlix {

class Config;

// Adds up the seconds an own-key user dictates and reports the sum to the hosted service about
// once an hour. Only a number leaves the machine: no audio, no text, no application names.
class UsageReporter {
 public:
  using Clock = std::function<double()>;  // wall-clock seconds since the epoch
  using OnSuggest = std::function<void(const Json& answer)>;

  static constexpr double FLUSH_AFTER_SECONDS = 3600;
  static constexpr const char* STATE_FILE = "usage-pending.json";

  UsageReporter(Config& cfg, const std::filesystem::path& data_dir, OnSuggest on_suggest = {}, Clock clock = {});
  // Waits for a report still on the wire.
  ~UsageReporter();
  UsageReporter(const UsageReporter&) = delete;
  UsageReporter& operator=(const UsageReporter&) = delete;

  // Counts one dictation; starts a report on a "usage-report" thread when one is due. Returns at
  // once.
  void add(double seconds);
  // Sends one report of everything pending.
  void flush();

  double pending() const;
  // Until no report runs (for tests and the end of the program).
  void wait_idle();

 private:
  double now() const;
  void write_state_locked();

  Config& cfg_;
  std::filesystem::path state_path_;
  OnSuggest on_suggest_;
  Clock clock_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  double pending_ = 0.0;
  double last_flush_ = 0.0;
  int reports_running_ = 0;
};

// The pending seconds a state file holds: 0 when it is missing, unreadable, not an object, or
// its "seconds" is not a finite number of at least 0.
double read_usage_state(const std::filesystem::path& path);

inline constexpr long long UPGRADE_OFFER_EVERY_S = 604800;  // a week

// When the plan offer was not shown within the week: marks it shown (saved before anything is
// shown, so a failure to show still waits a week) and returns the toast's text.
std::optional<std::string> take_upgrade_offer(Config& cfg, const Json& answer, double now);

}  // namespace dorlix
