#pragma once

#include "audio/input_stream.h"
#include "meeting/capture.h"
#include "meeting/spool_writer.h"

#include <memory>
#include <mutex>
#include <vector>

namespace dorlix {

// The meeting's microphone: the default input at a fixed rate, every block to the spool and the
// sink.
class MicCapture final : public MeetingCapture {
 public:
  MicCapture(AudioSink& sink, int sample_rate, std::filesystem::path spool, StreamOpener opener = open_default_input,
             SpoolOptions spool_options = {});
  ~MicCapture() override { stop(); }

  // Throws AudioDeviceError when the microphone cannot be opened; no spool is left then.
  void start() override;
  void stop() override;
  int sample_rate() const override { return sample_rate_; }
  std::string device_name() const override { return {}; }
  std::filesystem::path spool_path() const override { return spool_.path(); }

  // The stream's callback; tests may call it directly.
  void _on_block(const void* data, std::size_t bytes);

 private:
  AudioSink& chunker_;
  int sample_rate_;
  StreamOpener opener_;
  SpoolWriter spool_;
  std::mutex stream_mutex_;
  std::unique_ptr<InputStream> stream_;
  std::vector<std::int16_t> samples_;  // callback only
};

}  // namespace dorlix
