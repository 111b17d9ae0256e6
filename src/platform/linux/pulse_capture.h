#pragma once

#include "platform/linux/block_cutter.h"
#include "platform/linux/pulse_connection.h"
#include "platform/sound_server.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace dorlix {

// A record stream on a connection of its own: the microphone for dictation, and the same code
// for a sink's monitor (another source, rate and channels, exact 2048-frame blocks, dont_move).
// The server is asked for fragments of one block, so the thread wakes about once per block.
class PulseCapture final : public ServerCapture {
 public:
  // Throws SoundServerUnavailable or SoundServerError.
  PulseCapture(const CaptureOptions& options, CaptureBlockFn on_block);
  ~PulseCapture() override { close(); }

  void close() override;
  bool failed() const override { return failed_.load(); }
  std::string failure() const override;

 private:
  void open(const CaptureOptions& options);
  void fail(const std::string& why);
  void read_available();
  static void read_ready(pa_stream* stream, std::size_t bytes, void* self);
  static void state_changed(pa_stream* stream, void* self);

  CaptureBlockFn on_block_;
  BlockCutter cutter_;
  std::mutex close_mutex_;
  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;  // connection thread only: past start-up, so a failure is news
  std::atomic<bool> failed_{false};
  mutable std::mutex failure_mutex_;
  std::string failure_;
};

}  // namespace dorlix
