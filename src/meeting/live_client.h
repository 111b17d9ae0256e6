#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace dorlix {

// What the live client reports back to the meeting. Times are wall-clock seconds since the epoch.
struct LiveCallbacks {
  // A growing, unfinished line of a role.
  std::function<void(const std::string& role, double time, const std::string& text)> on_partial;
  // A finished utterance.
  std::function<void(const std::string& role, double time, const std::string& text)> on_final;
  // A role's connection is lost for good (or never came up): the meeting goes on in pieces.
  std::function<void(const std::string& role, const std::string& reason)> on_fatal;
  // A role's uplink fell `unsent_s` seconds of audio behind and the client let the connection go;
  // on_fatal follows.
  std::function<void(const std::string& role, double unsent_s)> on_slow;
};

// Live streaming recognition, one connection per role. Called from capture threads and the
// stopping thread; implementations serialise per connection.
class LiveClient {
 public:
  virtual ~LiveClient() = default;
  // Starts connecting the role at `rate` and answers at once, never throwing: the audio thread
  // calling it must not wait on the network. false only when the role cannot be opened at all; a
  // connection that never comes up is reported through on_fatal, never from inside open (the
  // meeting holds its pipeline lock around the call).
  virtual bool open(const std::string& role, int rate) = 0;
  // One block of samples; dropped when the role is not open. Errors are swallowed.
  virtual void send(const std::string& role, std::span<const std::int16_t> block) = 0;
  // Reconnects every open role with the new language (empty: automatic).
  virtual void set_language(const std::string& code) = 0;
  // Asks the service for its last results (waiting a few seconds at most), emits the role's
  // pending utterance through on_final, then closes its connection.
  virtual void close_role(const std::string& role) = 0;
  // Closes every role the same way; the client takes no more work.
  virtual void close() = 0;
};

// Builds the client for a meeting: the live service's key, the meeting language (empty:
// automatic) and the callbacks it reports through.
using LiveClientFactory =
    std::function<std::unique_ptr<LiveClient>(const std::string& api_key, const std::string& language, LiveCallbacks)>;

}  // namespace dorlix
