#pragma once

#include <string_view>

namespace dorlix {

// The overlay's loudness after one more block of 16-bit PCM: rises fast towards the block's
// target, falls slowly. A block without samples, or arithmetic that fails, leaves it unchanged.
double next_level(double level, std::string_view pcm_block);

}  // namespace dorlix
