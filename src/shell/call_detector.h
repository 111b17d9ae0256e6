#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dorlix {

class Config;

// Executable (lower case) -> name shown in the offer.
extern const std::map<std::string, std::string> KNOWN;
// Our own executables: dictation holds the microphone too, and that is no call.
extern const std::set<std::string> OWN;

// Notices a known call program holding the microphone and offers to record; notices when every
// such program has let go during a recording and offers to stop. Records nothing by itself.
class CallDetector {
 public:
  static constexpr double POLL_S = 3;
  static constexpr int CONFIRM_POLLS = 2;
  static constexpr double END_GRACE_S = 10;

  // Executables recording right now, in stream order.
  using Scan = std::function<std::vector<std::string>()>;
  using Clock = std::function<double()>;
  using OnStart = std::function<void(const std::string& name, const std::string& key)>;
  using OnEnd = std::function<void()>;

  // Without a scan the sound server is asked; without a clock the wall clock is used.
  CallDetector(Config& cfg, OnStart on_start, OnEnd on_end, Scan scan = {}, Clock clock = {});
  ~CallDetector();
  CallDetector(const CallDetector&) = delete;
  CallDetector& operator=(const CallDetector&) = delete;

  // Thread "call-detector": a tick, then a pause of POLL_S (tests shorten it).
  void start(double poll_s = POLL_S);
  void stop();

  // Key -> name shown of the known programs in the scan.
  std::vector<std::pair<std::string, std::string>> _scan();
  void tick();

  bool call_live() const { return _call_live; }

 private:
  Config& cfg_;
  OnStart on_start_;
  OnEnd on_end_;
  Scan scan_;
  Clock clock_;

  std::map<std::string, int> _active_streak;
  std::set<std::string> _offered;
  bool _call_live = false;
  double _last_seen_active = 0;

  std::shared_ptr<struct CallDetectorRun> run_;
  std::thread thread_;
};

}  // namespace dorlix
