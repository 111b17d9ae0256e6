#pragma once

#include "audio/pcm.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

class Config;

inline constexpr int VAD_ONSET_FRAMES = 2;
inline constexpr int VAD_HANGOVER_FRAMES = 20;  // 400 ms of 20 ms frames

struct TrimResult {
  std::string audio;  // PCM from _trim_silence, WAV from _trim_silence_wav
  bool had_speech = false;
};

// Trimmed samples: a view into the input unless inner pauses were cut out.
struct TrimmedPcm {
  PcmBuffer audio;
  bool had_speech = false;
};

// One flag per frame (0 or 1): a lone loud frame is a click, `onset` loud frames in a row open
// speech, and speech stays open for `hangover` frames after the last such run.
std::vector<std::uint8_t> _smooth_voiced(const std::vector<std::uint8_t>& raw, int onset = VAD_ONSET_FRAMES,
                                         int hangover = VAD_HANGOVER_FRAMES);

// Cuts silence off both ends of mono 16-bit audio and, with collapse_gap_s > 0, shortens long
// inner pauses. No speech at all gives empty audio and had_speech false.
TrimmedPcm _trim_silence(Pcm pcm, int threshold = 180, int pad_ms = 150, double collapse_gap_s = 0.0);

// The same on PCM bytes; the result is a copy.
TrimResult _trim_silence(std::string_view pcm, int rate, int threshold = 180, int pad_ms = 150,
                         double collapse_gap_s = 0.0);

// With the vad_* settings. Audio without a rate above 0 comes back unchanged and counts as
// speech, so the service still gets a chance at it.
TrimmedPcm _trim_silence_pcm(Pcm pcm, const Config& cfg);

// The same on a WAV. Never fails: audio it cannot read or does not expect comes back unchanged
// and counts as speech.
TrimResult _trim_silence_wav(std::string_view wav, const Config& cfg);

}  // namespace dorlix
