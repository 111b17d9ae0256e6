#include "platform/microphone.h"

#include <portaudio.h>


namespace dorlix {

std::optional<std::string> check_default_input(int sample_rate) {
  PaError err = Pa_Initialize();
  if (err != paNoError) return std::string(Pa_GetErrorText(err));
  std::optional<std::string> problem;
  const PaDeviceIndex device = Pa_GetDefaultInputDevice();
  if (device == paNoDevice) {
    problem = "немає пристрою запису за замовчуванням";
  } else {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = 1;
    params.sampleFormat = paInt16;
    params.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
    err = Pa_IsFormatSupported(&params, nullptr, sample_rate);
    if (err != paFormatIsSupported) problem = std::string(Pa_GetErrorText(err));
  }
  // PortAudio stays initialised for the life of the process: terminating unloads the ALSA
  // plugins, and the recorder initialises it again moments later anyway.
  return problem;
}

}  // namespace dorlix
