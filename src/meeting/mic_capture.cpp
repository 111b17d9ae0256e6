#include "meeting/mic_capture.h"

#include <cstring>

namespace dorlix {

MicCapture::MicCapture(AudioSink& sink, int sample_rate, std::filesystem::path spool, StreamOpener opener,
                       SpoolOptions spool_options)
    : chunker_(sink),
      sample_rate_(sample_rate),
      opener_(std::move(opener)),
      spool_(std::move(spool), "pcm-spool-mic", std::move(spool_options)) {}

void MicCapture::start() {
  std::lock_guard lock(stream_mutex_);
  if (stream_) return;
  spool_.open(sample_rate_);
  try {
    stream_ = opener_(sample_rate_, [this](const void* data, std::size_t bytes) { _on_block(data, bytes); });
  } catch (...) {
    spool_.discard();
    throw;
  }
}

void MicCapture::stop() {
  std::unique_ptr<InputStream> stream;
  {
    std::lock_guard lock(stream_mutex_);
    stream = std::move(stream_);
  }
  if (stream) {
    try {
      stream->close();
    } catch (...) {
      // Closing a stream that already failed may complain; the recording is what matters now.
    }
    stream.reset();
  }
  // After the stream: no block may arrive once the writer has drained the queue.
  spool_.close();
}

void MicCapture::_on_block(const void* data, std::size_t bytes) {
  // Copied: the audio layer promises neither whole samples nor an aligned address.
  const std::size_t count = bytes / sizeof(std::int16_t);
  if (count == 0) return;
  samples_.resize(count);
  std::memcpy(samples_.data(), data, count * sizeof(std::int16_t));
  spool_.push(samples_);
  chunker_.feed(samples_);
}

}  // namespace dorlix
