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
};

// Opens and starts an input stream at `sample_rate` Hz that calls `on_block` for every block.
// Throws AudioDeviceError when the device cannot be opened.
using StreamOpener = std::function<std::unique_ptr<InputStream>(int sample_rate, BlockCallback on_block)>;

// The default input device through PortAudio: one channel, 16-bit, the device's own block size.
std::unique_ptr<InputStream> open_default_input(int sample_rate, BlockCallback on_block);

}  // namespace dorlix
