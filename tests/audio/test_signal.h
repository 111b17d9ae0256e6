#pragma once

#include "audio/wav.h"

#include <cstdint>
#include <string>

namespace dorlix::test {

// Mono 16-bit PCM assembled from stretches of a square wave, whose level (RMS) is exactly its
// amplitude: so a stretch sits precisely on, above or below a threshold.
class Signal {
 public:
  explicit Signal(int rate = 16000) : rate_(rate) {}

  Signal& level(std::int16_t amplitude, std::size_t samples) {
    // Whole recordings of minutes are built here, so the pattern is doubled, not pushed.
    std::string pattern;
    for (std::int16_t v : {amplitude, static_cast<std::int16_t>(-amplitude)}) {
      pattern.push_back(static_cast<char>(v & 0xFF));
      pattern.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    while (pattern.size() < 2 * samples) pattern += pattern;
    pcm_.append(pattern, 0, 2 * samples);
    return *this;
  }
  Signal& frames(std::int16_t amplitude, std::size_t count) { return level(amplitude, count * frame()); }
  Signal& seconds(std::int16_t amplitude, double s) {
    return level(amplitude, static_cast<std::size_t>(s * rate_ + 0.5));
  }

  std::size_t frame() const { return static_cast<std::size_t>(rate_ / 50); }
  std::size_t size() const { return pcm_.size() / 2; }
  const std::string& pcm() const { return pcm_; }
  std::string wav() const { return write_wav(pcm_, rate_); }
  // The bytes of whole frames [first, last).
  std::string frame_bytes(std::size_t first, std::size_t last) const {
    return pcm_.substr(2 * first * frame(), 2 * (last - first) * frame());
  }

 private:
  int rate_;
  std::string pcm_;
};

}  // namespace dorlix::test
