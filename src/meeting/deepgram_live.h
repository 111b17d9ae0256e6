#pragma once

#include "core/config.h"
#include "meeting/live_client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dorlix {

struct DeepgramLink;

struct DeepgramTimeouts {
  double connect_s = 10;
  double receive_s = 30;
  double keepalive_s = 4;
  // How long a closing role waits for the service's last results before it lets go.
  double finish_s = 3;
  // Unsent audio, in seconds at the role's rate, past which the uplink counts as too slow to stream.
  double backlog_s = 4;
};
struct RoleState;

// Live recognition by the streaming service, one WebSocket per role. Each connection lives on a
// thread of its own ("dg-read-" + role) with its own event loop: the handshake, every frame, the
// keep-alive, the reading and the one reconnection happen there, so no caller ever waits on the
// network and the thread alone orders the frames of its socket.
class DeepgramLive : public LiveClient {
 public:
  static constexpr double KEEPALIVE_S = 4;

  using Timeouts = DeepgramTimeouts;
  using Console = std::function<void(const std::string& line)>;

  // Only `deepgram_base_url` is read from `cfg`. `language` empty means "multi".
  DeepgramLive(const Config& cfg, const std::string& api_key, std::string language, LiveCallbacks callbacks,
               Timeouts timeouts = {}, Console console = {});
  // Closes whatever is still open and waits for every connection thread.
  ~DeepgramLive() override;
  DeepgramLive(const DeepgramLive&) = delete;
  DeepgramLive& operator=(const DeepgramLive&) = delete;

  bool open(const std::string& role, int rate) override;
  void send(const std::string& role, std::span<const std::int16_t> block) override;
  void set_language(const std::string& code) override;
  void close_role(const std::string& role) override;
  void close() override;

  std::string language() const;

  // Internal to the connections.
  std::string _listen_url(int rate) const;
  void _unregister(const RoleState* state);
  bool _closing() const { return closing_.load(); }
  const std::string& _api_key() const { return api_key_; }
  const LiveCallbacks& _callbacks() const { return callbacks_; }
  const Timeouts& _timeouts() const { return timeouts_; }
  void _say(const std::string& line) const;

 private:
  // Asks the role's thread to collect the service's last results and end; the caller joins it.
  void finish(const std::shared_ptr<DeepgramLink>& link);
  // Emits what a role still holds when its thread could not (gone, or not ending in time).
  void settle(const std::shared_ptr<DeepgramLink>& link);
  void join_retired();
  // Long enough for a thread that waits for the service's last results.
  std::chrono::milliseconds join_wait() const;

  const Json service_;  // the streaming service's base address, if the configuration sets one
  const std::string api_key_;
  const LiveCallbacks callbacks_;
  const Timeouts timeouts_;
  const Console console_;

  mutable std::mutex language_mutex_;
  std::string language_;

  std::atomic<bool> closing_{false};
  std::mutex roles_mutex_;
  std::map<std::string, std::shared_ptr<DeepgramLink>> roles_;
  // Connections out of the map whose threads may still be ending.
  std::vector<std::shared_ptr<DeepgramLink>> retired_;
};

// The factory the meeting uses when a live service key is set.
LiveClientFactory deepgram_live_factory(const Config& cfg, DeepgramLive::Timeouts timeouts = {},
                                        const DeepgramLive::Console& console = {});

}  // namespace dorlix
