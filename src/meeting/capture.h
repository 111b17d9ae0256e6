#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace dorlix {

// What a capture feeds: the role's router, which hands blocks on to a chunker or a live stream.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // One block of mono samples at sample_rate(); called on the capture's thread, once per block, in
  // order. Must tolerate a concurrent flush() from the stopping thread.
  virtual void feed(std::span<const std::int16_t> block) = 0;
  virtual int sample_rate() const = 0;
  // The system capture writes its pipeline rate here when it starts.
  virtual void set_sample_rate(int rate) = 0;
  // Ends the current utterance; called by the meeting at stop, never by a capture.
  virtual void flush() = 0;
};

// One audio source of a meeting. The whole recording (mono, 16-bit, at sample_rate()) goes to a
// spool file on disk as it arrives, not to memory.
class MeetingCapture {
 public:
  virtual ~MeetingCapture() = default;
  // Opens the device and starts delivering blocks; throws (with a text for the user) on failure.
  virtual void start() = 0;
  // Stops the device and returns once every captured block is in the spool. Never throws; a
  // second call does nothing.
  virtual void stop() = 0;
  // The pipeline rate: fixed from start() on.
  virtual int sample_rate() const = 0;
  // The device's name as the user knows it (the system capture's output device).
  virtual std::string device_name() const = 0;
  // The spool holding the recording so far (complete after stop()).
  virtual std::filesystem::path spool_path() const = 0;
  // Seconds of audio that reached the capture but not its spool (a full queue, a failed write, a
  // full disk); the pass after the meeting must not trust an incomplete recording.
  virtual double lost_seconds() const { return 0.0; }
};

using CaptureNotice = std::function<void(const std::string& text)>;

// What the microphone tells the meeting while it runs, each a line for the window; called from the
// capture's own threads. `lost` and `back` come in pairs: the device went away, and it records again.
struct MicNotices {
  CaptureNotice warning;
  CaptureNotice lost;
  CaptureNotice back;
};

// How a meeting makes its two captures, so tests can hand in doubles. `spool` is the file the
// capture records into; it is created by start().
struct CaptureFactory {
  std::function<std::unique_ptr<MeetingCapture>(AudioSink& sink, int sample_rate, MicNotices notices,
                                                std::filesystem::path spool)>
      make_mic;
  // Throws when no system audio can be had at all.
  std::function<std::unique_ptr<MeetingCapture>(AudioSink& sink, CaptureNotice on_warning,
                                                CaptureNotice on_device_change, std::filesystem::path spool)>
      make_system;
};

}  // namespace dorlix
