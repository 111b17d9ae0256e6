#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace dorlix {

// No sound server answered; the caller may fall back to opening the device directly.
class SoundServerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered but would not give the stream, or lost it.
class SoundServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What to record from the system's sound server.
struct CaptureOptions {
  std::string server;  // empty: the user's own server
  std::string source;  // empty: the default source, followed when the user switches it
  int sample_rate = 16000;
  int channels = 1;
  // Every block handed on holds exactly this many frames (interleaved signed 16-bit samples).
  std::size_t block_frames = 320;
  // Stay on `source` even when the user moves streams elsewhere (a sink's monitor must not
  // wander off to another sink).
  bool dont_move = false;
  std::string stream_name;  // shown in the system's sound settings
  std::string thread_name;  // of the thread that calls on_block
  double connect_timeout_s = 3.0;
};

// A running capture. Blocks arrive on its own thread until close() returns.
class ServerCapture {
 public:
  virtual ~ServerCapture() = default;
  // Stops the stream and its thread; no block is delivered after it returns. Never throws.
  virtual void close() = 0;
  // True once the server or the source has gone away; no more blocks will come.
  virtual bool failed() const = 0;
  virtual std::string failure() const = 0;
};

using CaptureBlockFn = std::function<void(const void* data, std::size_t bytes)>;

// Connects and starts recording. Throws SoundServerUnavailable when no server answers within
// `connect_timeout_s`, SoundServerError when the server refuses the stream.
std::unique_ptr<ServerCapture> open_server_capture(const CaptureOptions& options, CaptureBlockFn on_block);

// Whether the server's default source can record `sample_rate` Hz mono 16-bit: nothing when it
// can, else the reason. Throws SoundServerUnavailable when no server answers.
std::optional<std::string> check_server_source(int sample_rate, double timeout_s = 3.0);

}  // namespace dorlix
