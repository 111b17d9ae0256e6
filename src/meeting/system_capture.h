#pragma once

#include "core/event.h"
#include "meeting/capture.h"
#include "meeting/spool_writer.h"
#include "platform/system_audio.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dorlix {

struct SystemCaptureOptions {
  double device_poll_s = 2.0;
  double silence_warn_s = 45.0;
  // Seconds on a steady clock; tests hand in one they move themselves.
  std::function<double()> now;
  std::function<void(const std::string&)> console;  // empty: the program's console
  SpoolOptions spool;
};

// What the computer plays, mixed down to mono at one rate for the whole meeting. A watchdog
// follows the default output device and warns when the output stays silent.
class SystemCapture final : public MeetingCapture {
 public:
  static constexpr double DEVICE_POLL_SECONDS = 2.0;
  static constexpr double SILENCE_WARN_SECONDS = 45.0;
  static constexpr float SILENCE_RMS = 60.0f;
  static constexpr std::size_t BLOCK_FRAMES = 2048;

  SystemCapture(AudioSink& sink, CaptureNotice on_warning, CaptureNotice on_device_change, std::filesystem::path spool,
                std::unique_ptr<SystemAudio> audio, SystemCaptureOptions options = {});
  ~SystemCapture() override;

  // Chooses the default output, fixes the pipeline rate to its rate, opens it and starts the
  // watchdog. Throws SystemAudioError (or a file error for the spool).
  void start() override;
  void stop() override;
  int sample_rate() const override { return sample_rate_; }
  std::string device_name() const override;
  std::filesystem::path spool_path() const override { return spool_.path(); }
  double lost_seconds() const override { return spool_.lost_seconds(); }

  // One watchdog round: the device check, its failure printed, then the silence check.
  void _poll();
  // Throws when the default output has no loopback or its stream does not open.
  void _device_check();
  void _silence_check();
  // The stream's callback; tests may call it directly.
  void _on_block(const void* data, std::size_t bytes);

 private:
  void _open(const OutputDevice& device);
  void _close_stream();
  void _watch();
  double _now() const;
  void _say(const std::string& line) const;

  AudioSink& chunker_;
  CaptureNotice on_warning_;
  CaptureNotice on_device_change_;
  std::unique_ptr<SystemAudio> audio_;
  SystemCaptureOptions options_;
  SpoolWriter spool_;
  int sample_rate_ = 0;

  // Serialises a device switch against stop; recursive so that a switch may call what stop calls.
  mutable std::recursive_mutex lock_;
  std::unique_ptr<ServerCapture> stream_;
  std::string device_name_;
  int device_index_ = -1;
  int announced_index_ = -1;
  std::string announced_name_;
  std::string last_failure_;
  std::atomic<int> _channels{1};
  std::atomic<int> _device_rate{0};

  std::atomic<bool> running_{false};
  std::atomic<double> _last_loud{-1.0};  // below 0: not set
  std::atomic<bool> _warned{false};

  Event stop_watch_;
  std::mutex watch_mutex_;
  std::condition_variable watch_done_cv_;
  bool watch_done_ = false;
  std::thread watchdog_;

  std::vector<std::int16_t> mono_;  // callback only
};

}  // namespace dorlix
