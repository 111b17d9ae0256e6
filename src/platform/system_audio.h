#pragma once

#include "core/errors.h"
#include "platform/sound_server.h"

#include <cstddef>
#include <memory>
#include <string>

namespace dorlix {

// No output device whose sound can be recorded, or its stream would not open; the text is for
// the user.
class SystemAudioError : public UserError {
 public:
  using UserError::UserError;
};

// The output device whose sound is recorded, as seen through its loopback.
struct OutputDevice {
  int index = -1;       // the loopback's own index: a different number is a different device
  std::string name;     // as the user knows the output device
  std::string source;   // the loopback to record from
  int sample_rate = 0;  // the loopback's own format
  int channels = 0;
};

// What the computer plays, recorded after the system mixer.
class SystemAudio {
 public:
  virtual ~SystemAudio() = default;
  // The current default output and its loopback. Throws SystemAudioError when there is none.
  virtual OutputDevice default_output() = 0;
  // Starts recording `device` at its own rate and channel count, interleaved signed 16-bit, in
  // blocks of exactly `block_frames` frames, staying on that device when the user moves
  // streams. Throws SystemAudioError.
  virtual std::unique_ptr<ServerCapture> open(const OutputDevice& device, std::size_t block_frames,
                                              CaptureBlockFn on_block) = 0;
};

// The system's own facility; `server` empty means the user's own sound server.
std::unique_ptr<SystemAudio> make_system_audio(const std::string& server = "");

}  // namespace dorlix
