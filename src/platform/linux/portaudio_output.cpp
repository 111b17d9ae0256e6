#include "platform/sound_output.h"

#include <portaudio.h>

#include <stdexcept>
#include <string>

namespace dorlix {
namespace {
PaSampleFormat format_for(int sample_width) {
  switch (sample_width) {
    case 1: return paUInt8;
    case 2: return paInt16;
    case 3: return paInt24;
    case 4: return paInt32;
    default: throw std::runtime_error("непідтримувана ширина семпла: " + std::to_string(sample_width));
  }
}

void check(PaError error, const char* what) {
  if (error != paNoError) throw std::runtime_error(std::string(what) + ": " + Pa_GetErrorText(error));
}
}  // namespace

void play_pcm(std::string_view pcm, int rate, int channels, int sample_width) {
  if (rate <= 0 || channels <= 0) throw std::runtime_error("некоректний WAV");
  const PaSampleFormat format = format_for(sample_width);
  // Initialised once for the process: terminating unloads ALSA's plugins, whose one-time
  // allocations then read as leaks, and the next playback would pay the device probe again.
  static const PaError initialised = Pa_Initialize();
  check(initialised, "Pa_Initialize");
  PaStream* stream = nullptr;
  try {
    check(Pa_OpenDefaultStream(&stream, 0, channels, format, rate, paFramesPerBufferUnspecified, nullptr, nullptr),
          "Pa_OpenDefaultStream");
    check(Pa_StartStream(stream), "Pa_StartStream");
    const std::size_t frame_bytes = static_cast<std::size_t>(channels) * sample_width;
    const std::size_t frames = pcm.size() / frame_bytes;
    constexpr std::size_t CHUNK = 4096;
    for (std::size_t done = 0; done < frames; done += CHUNK) {
      const std::size_t n = std::min(CHUNK, frames - done);
      const PaError written = Pa_WriteStream(stream, pcm.data() + done * frame_bytes, static_cast<unsigned long>(n));
      // An underflow only means a short gap; the rest still plays.
      if (written != paNoError && written != paOutputUnderflowed) check(written, "Pa_WriteStream");
    }
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
  } catch (...) {
    if (stream) Pa_CloseStream(stream);
    throw;
  }
}

}  // namespace dorlix
