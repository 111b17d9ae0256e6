/*
 * Turns the RMS of a block into a target of at most 1 and moves the level part of the way there.
 */
#include "audio/level.h"

#include "audio/wav.h"

#include <algorithm>
#include <cmath>

namespace dorlix {

double next_level(double level, std::string_view pcm_block) {
  const PcmView samples(pcm_block);
  if (samples.empty()) return level;
  double sum = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double v = samples[i];
    sum += v * v;
  }
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  const double target = std::min(1.0, std::pow(rms / 3000.0, 0.6));
  // From 0.5, a target of 1 gives 0.8, while a target of 0 gives 0.4.
  const double next = target > level ? 0.4 * level + 0.6 * target : 0.8 * level + 0.2 * target;
  return std::isfinite(next) ? next : level;
}

}  // namespace dorlix
