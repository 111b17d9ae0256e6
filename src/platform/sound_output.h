#pragma once

#include <string_view>

namespace dorlix {

// Plays interleaved signed PCM on the default output device and returns when it has been
// played. Throws std::runtime_error when no output stream can be opened. Blocks: call it from a
// worker thread.
void play_pcm(std::string_view pcm, int rate, int channels, int sample_width);

}  // namespace dorlix
