#include "platform/microphone.h"
#include "platform/sound_server.h"

#include <portaudio.h>

namespace dorlix {
namespace {

std::optional<std::string> check_portaudio_input(int sample_rate) {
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

}  // namespace

std::optional<std::string> check_default_input(int sample_rate) {
  // The recorder records through the sound server when one answers, so that is what to ask;
  // PortAudio (and its device scan) is only loaded where there is none.
  try {
    return check_server_source(sample_rate);
  } catch (const SoundServerUnavailable&) {
    return check_portaudio_input(sample_rate);
  }
}

}  // namespace dorlix
