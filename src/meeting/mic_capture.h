#pragma once

#include "audio/input_stream.h"
#include "core/event.h"
#include "meeting/capture.h"
#include "meeting/spool_writer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorlix {

struct MicCaptureOptions {
  double poll_s = 1.0;
  // A stream that claims to run but has handed on no block for this long counts as dead: a sound
  // server that went away does not always say so.
  double stall_s = 3.0;
  // Seconds on a steady clock; tests hand in one they move themselves.
  std::function<double()> now;
  std::function<void(const std::string&)> console;  // empty: the program's console
  SpoolOptions spool;
};

// The meeting's microphone: the default input at a fixed rate, every block to the spool and the
// sink. A watchdog reopens the input when it dies and fills the spool's gap with silence, so the
// recording keeps the meeting's timeline.
class MicCapture final : public MeetingCapture {
 public:
  MicCapture(AudioSink& sink, int sample_rate, std::filesystem::path spool, StreamOpener opener = open_default_input,
             MicNotices notices = {}, MicCaptureOptions options = {});
  ~MicCapture() override { stop(); }

  // Throws AudioDeviceError when the microphone cannot be opened; no spool is left then.
  void start() override;
  void stop() override;
  int sample_rate() const override { return sample_rate_; }
  std::string device_name() const override { return {}; }
  std::filesystem::path spool_path() const override { return spool_.path(); }
  double lost_seconds() const override { return spool_.lost_seconds(); }

  // One watchdog round: a dead stream is closed and opened again; a stream that delivers again
  // after a loss is announced.
  void _poll();
  // The stream's callback; tests may call it directly.
  void _on_block(const void* data, std::size_t bytes);

 private:
  void _watch();
  void _open_locked();
  double _now() const;
  void _say(const std::string& line) const;

  AudioSink& chunker_;
  int sample_rate_;
  StreamOpener opener_;
  MicNotices notices_;
  MicCaptureOptions options_;
  SpoolWriter spool_;

  // Guards the stream against the watchdog's reopen; the audio thread never takes it.
  std::mutex stream_mutex_;
  std::unique_ptr<InputStream> stream_;
  std::atomic<bool> running_{false};
  // Watchdog side, under stream_mutex_.
  double opened_at_ = 0;
  std::uint64_t blocks_at_open_ = 0;
  bool down_ = false;
  std::string last_open_error_;

  // Audio side, read by the watchdog.
  std::atomic<double> _last_block{0};
  std::atomic<std::uint64_t> _blocks{0};
  std::atomic<bool> _gap_due{false};
  std::atomic<double> _gap_s{0};
  std::vector<std::int16_t> samples_;  // callback only

  Event stop_watch_;
  std::thread watchdog_;
};

}  // namespace dorlix
