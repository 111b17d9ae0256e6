#pragma once

#include <memory>
#include <string>
#include <vector>

namespace dorlix {

// Which programs record from a real input right now, asked of the sound server over one
// connection that lives on the caller's thread. Not thread-safe: one thread uses it.
class MicrophoneUsers {
 public:
  MicrophoneUsers();
  ~MicrophoneUsers();
  MicrophoneUsers(const MicrophoneUsers&) = delete;
  MicrophoneUsers& operator=(const MicrophoneUsers&) = delete;

  // Executable names, lower-cased, each once, in stream order. A stream counts when it belongs to
  // a client, is not corked and records a source that is not a monitor. Empty when no server
  // answers; the next call connects again.
  std::vector<std::string> scan();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dorlix
