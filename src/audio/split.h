#pragma once

#include "audio/pcm.h"
#include "audio/wav.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

inline constexpr double CHUNK_THRESHOLD_SECONDS = 75;
inline constexpr double CHUNK_TARGET_SECONDS = 60;
inline constexpr double CHUNK_SEARCH_WINDOW = 3.0;
inline constexpr double CHUNK_TAIL_SECONDS = 15;  // a shorter rest joins the last piece
inline constexpr double CHUNK_MIN_SECONDS = 20;   // no piece but the last is shorter
inline constexpr double QUIET_WINDOW_SECONDS = 0.2;
inline constexpr double QUIET_STEP_SECONDS = 0.05;
inline constexpr double MIN_API_SECONDS = 1.0;
inline constexpr double PAD_TO_SECONDS = 1.25;
// Audio hardware stops at 384 kHz; a higher rate in a header is damage, and padding 1.25 s of
// it would mean gigabytes of silence.
inline constexpr int PAD_MAX_RATE = 384000;

// Cuts a recording longer than 75 s into pieces of about 60 s, each cut in the quietest 200 ms
// near its target. The pieces are views into `pcm`; a shorter one is the only piece.
std::vector<Pcm> _split_pcm_smart(Pcm pcm);

// The same on a WAV, each piece a WAV of its own. Anything but mono 16-bit audio comes back as
// the only piece, byte for byte. Throws WavError when the bytes are not a WAV.
std::vector<std::string> _split_wav_smart(std::string_view wav);

// Sample index of the middle of the quietest 200 ms window within 3 s of `target`.
std::size_t _quietest_cut(std::span<const std::int16_t> samples, int rate, std::size_t target);
std::size_t _quietest_cut(PcmView samples, int rate, std::size_t target);

// Lengthens an upload shorter than 1 s with trailing silence to 1.25 s, in a buffer of its own;
// anything else, or audio without a rate above 0, is returned as a view of `pcm`.
PcmBuffer _pad_short_pcm(Pcm pcm);

// The same on a WAV; anything it cannot read or does not expect passes unchanged.
std::string _pad_short_wav(std::string_view wav);

}  // namespace dorlix
