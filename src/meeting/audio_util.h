#pragma once

#include "audio/pcm.h"

#include <cstdint>
#include <span>
#include <string>

namespace dorlix {

// Level of a block in sample units (full scale 32768): the root of the mean square, 0 for no
// samples.
float _rms(std::span<const std::int16_t> block);

// The block at `dst_rate` by linear interpolation between its first and last samples, without an
// anti-alias filter; the block itself (borrowed) when the rates match, it is empty, or a rate is
// not above 0.
PcmBuffer _resample(std::span<const std::int16_t> block, int src_rate, int dst_rate);

// The block as a mono 16-bit WAV file in memory.
std::string pcm_to_wav(std::span<const std::int16_t> block, int sample_rate);

}  // namespace dorlix
