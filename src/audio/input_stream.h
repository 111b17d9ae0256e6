#pragma once

#include "core/errors.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace dorlix {

// The microphone could not be opened or started; the text is for the user.
class AudioDeviceError : public UserError {
 public:
  using UserError::UserError;
};

// Receives each block of 16-bit mono PCM on the audio layer's thread.
using BlockCallback = std::function<void(const void* data, std::size_t bytes)>;

// An open, running input stream. Destroying it stops it; close() does so and reports failures.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual void close() = 0;
  // True once the device or the sound server has gone away: no block will come any more.
  virtual bool failed() const { return false; }
};

// The microphone hands on fixed blocks of this length: short enough for the level display and
// the pre-roll, long enough that the audio thread sleeps between them.
inline constexpr int MIC_BLOCK_MS = 20;
inline std::size_t mic_block_frames(int sample_rate) {
  return sample_rate >= 1000 / MIC_BLOCK_MS ? static_cast<std::size_t>(sample_rate) * MIC_BLOCK_MS / 1000 : 1;
}

// Opens and starts an input stream at `sample_rate` Hz that calls `on_block` for every block.
// Throws AudioDeviceError when the device cannot be opened.
using StreamOpener = std::function<std::unique_ptr<InputStream>(int sample_rate, BlockCallback on_block)>;

// The default input: one channel, 16-bit, blocks of MIC_BLOCK_MS. Through the sound server when
// one answers, else through PortAudio.
std::unique_ptr<InputStream> open_default_input(int sample_rate, BlockCallback on_block);
// The default device through PortAudio alone.
std::unique_ptr<InputStream> open_portaudio_input(int sample_rate, BlockCallback on_block);

}  // namespace dorlix
