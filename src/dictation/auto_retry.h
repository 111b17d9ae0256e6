#pragma once

#include "core/json.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace dorlix {

class Config;
class DictationStore;

// A transcription that failed this way may work later: no answer at all (refused, DNS, time-out)
// or a server error (5xx). A 4xx, or any other error, fails the same way again.
bool worth_retrying_later(const std::exception& error);
bool worth_retrying_later(const std::exception_ptr& error);

// The record's AUTO_RETRY_KEY value: automatic tries made so far, and when (seconds since the
// epoch) the network first failed it.
Json auto_retry_marker(int tries, double since_s);

inline constexpr int AUTO_RETRY_MAX_TRIES = 8;
inline constexpr double AUTO_RETRY_MAX_AGE_S = 24 * 3600;
inline constexpr double AUTO_RETRY_PROBE_S = 30;  // between probes while the service is out of reach
inline constexpr double AUTO_RETRY_PROBE_TIMEOUT_S = 5;
// The shortest time between two tries, or two probes, however often the desktop says the network
// came back; also the first pause after a failed try, which doubles with every further one.
inline constexpr double AUTO_RETRY_MIN_GAP_S = 15;
inline constexpr double AUTO_RETRY_MAX_PAUSE_S = 1800;
inline constexpr double AUTO_RETRY_SETTLE_S = 2;  // a network just back often cannot resolve names yet

// "Надиктоване о 14:05 розпізнано й скопійовано": the dictation's own time, from its id.
std::string auto_retry_toast_text(const std::string& id);

// Whether the active engine's host takes a connection now (and its TLS handshake); sends no request.
bool speech_service_reachable(const Config& cfg);

// The pause after a record's `tries`-th failed automatic try.
double auto_retry_pause_s(int tries);

// Time as the retries see it; tests pass one they move by hand.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual double now_s() = 0;  // seconds since the epoch
  // Waits on `cv` (whose mutex `lock` holds) until notified or `deadline_s`; may wake early.
  // An infinite deadline waits for a notification.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline_s) = 0;
};
std::shared_ptr<RetryClock> system_retry_clock();

// What the desktop says about the network. Unknown: it says nothing, and the service is probed.
enum class LinkState { unknown = 1, online, offline };

struct AutoRetryHooks {
  // False: the text did not get there.
  std::function<bool(const std::string&)> set_clipboard;
  // A text that is now in the history and on the clipboard, with its record's id.
  std::function<void(const std::string& id, const std::string& text)> recognized;
  // Whether the speech service can be reached now; blocking, short. Empty: the active engine's
  // host is connected to.
  std::function<bool()> probe;
  std::shared_ptr<RetryClock> clock;  // null: the system's
};

// Sends dictations that failed for the network once more by themselves, one at a time, oldest
// first: when the service can be reached again, then after a growing pause, at most
// AUTO_RETRY_MAX_TRIES times within AUTO_RETRY_MAX_AGE_S of the first failure. A result goes to
// the history and the clipboard, never into the focused window. The store is the truth: before
// each try the record is read again, and one that is gone, retried by hand or otherwise no longer
// "failed" with its AUTO_RETRY_KEY is left alone.
class AutoRetry {
 public:
  AutoRetry(Config& cfg, DictationStore& store, std::string api_key, std::string groq_key, AutoRetryHooks hooks);
  // Waits for a try under way.
  ~AutoRetry();
  AutoRetry(const AutoRetry&) = delete;
  AutoRetry& operator=(const AutoRetry&) = delete;

  // Takes up the records already waiting in the store and starts thread "auto-retry".
  void start();
  // A record just marked after a network failure. Any thread, also before start().
  void add(const std::string& id);
  // The desktop's word on the network, where it has one. Any thread.
  void set_link(LinkState state);

 private:
  struct Attempt {
    bool waits_on = false;  // the record stays for another try
    bool request_failed = false;
    bool for_the_network = false;  // the failure was one a later try may fix
    int tries = 0;                 // automatic tries made, this one included
  };

  void run();
  Attempt try_record(const std::string& id);
  bool probe();

  Config& cfg_;
  DictationStore& store_;
  const std::string api_key_;
  const std::string groq_key_;
  AutoRetryHooks hooks_;
  std::shared_ptr<RetryClock> clock_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> waiting_;  // ids sort as their times: the oldest first
  LinkState link_ = LinkState::unknown;
  bool reachable_ = false;  // the last contact with the service got through
  double gate_s_ = 0;       // no try before
  double next_probe_s_ = 0;
  double last_try_s_ = 0;
  double last_probe_s_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace dorlix
