#include "audio/input_stream.h"
#include "core/threads.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace dorlix {
namespace {

// Pa_Initialize and Pa_Terminate keep a counter that is not thread-safe.
std::mutex pa_init_mutex;

void pa_acquire() {
  std::lock_guard lock(pa_init_mutex);
  // One reference is kept for the life of the process: a reopen after an idle close then skips
  // the slow device scan, and ALSA's plugins stay loaded (unloading them leaks their buffers).
  static const bool kept = Pa_Initialize() == paNoError;
  (void)kept;
  const PaError err = Pa_Initialize();
  if (err != paNoError) throw AudioDeviceError(std::string("Не вдалося відкрити мікрофон: ") + Pa_GetErrorText(err));
}

void pa_release() {
  std::lock_guard lock(pa_init_mutex);
  Pa_Terminate();
}

class PortAudioInput final : public InputStream {
 public:
  PortAudioInput(int sample_rate, BlockCallback on_block) : on_block_(std::move(on_block)) {
    pa_acquire();
    try {
      open(sample_rate);
    } catch (...) {
      pa_release();
      throw;
    }
  }

  ~PortAudioInput() override {
    try {
      close();
    } catch (...) {
    }
  }

  void close() override {
    if (!stream_) return;
    const PaError stop_err = Pa_StopStream(stream_);
    const PaError close_err = Pa_CloseStream(stream_);
    stream_ = nullptr;
    pa_release();
    const PaError err = close_err != paNoError ? close_err : stop_err;
    if (err != paNoError) throw AudioDeviceError(Pa_GetErrorText(err));
  }

  bool failed() const override { return stream_ && Pa_IsStreamActive(stream_) != 1; }

 private:
  void open(int sample_rate) {
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) throw AudioDeviceError("Не вдалося відкрити мікрофон: немає пристрою запису");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = 1;
    params.sampleFormat = paInt16;
    // A fixed block instead of the device's smallest: ALSA's smallest period woke the callback
    // hundreds of times a second for nothing.
    const std::size_t frames = mic_block_frames(sample_rate);
    const double block_s = static_cast<double>(frames) / std::max(sample_rate, 1);
    params.suggestedLatency = std::max(info ? info->defaultLowInputLatency : 0.0, 2 * block_s);
    PaError err = Pa_OpenStream(&stream_, &params, nullptr, sample_rate, static_cast<unsigned long>(frames), paNoFlag,
                                &PortAudioInput::callback, this);
    if (err == paNoError) {
      err = Pa_StartStream(stream_);
      if (err != paNoError) {
        Pa_CloseStream(stream_);
        stream_ = nullptr;
      }
    } else {
      stream_ = nullptr;
    }
    if (err != paNoError) throw AudioDeviceError(std::string("Не вдалося відкрити мікрофон: ") + Pa_GetErrorText(err));
  }

  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* userdata) {
    auto* self = static_cast<PortAudioInput*>(userdata);
    // PortAudio's thread inherits the name of whichever thread opened the stream.
    if (!self->named_.exchange(true)) set_thread_name("mic-audio");
    if (input && frames) self->on_block_(input, frames * sizeof(std::int16_t));
    return paContinue;
  }

  BlockCallback on_block_;
  std::atomic<bool> named_{false};
  PaStream* stream_ = nullptr;
};

}  // namespace

std::unique_ptr<InputStream> open_portaudio_input(int sample_rate, BlockCallback on_block) {
  return std::make_unique<PortAudioInput>(sample_rate, std::move(on_block));
}

}  // namespace dorlix
