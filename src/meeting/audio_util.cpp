#include "meeting/audio_util.h"

#include "audio/wav.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace dorlix {

float _rms(std::span<const std::int16_t> block) {
  if (block.empty()) return 0.0f;
  // The exact sum keeps a block of constant level at exactly that level, so a threshold compare
  // does not depend on rounding.
  const double mean = static_cast<double>(sum_of_squares(block)) / static_cast<double>(block.size());
  return static_cast<float>(std::sqrt(mean));
}

namespace {

// length * dst / src rounded to the nearest integer, halves to even, in exact integer arithmetic.
std::size_t resampled_length(std::size_t length, int src_rate, int dst_rate) {
  const auto num = static_cast<unsigned long long>(length) * static_cast<unsigned>(dst_rate);
  const auto den = static_cast<unsigned long long>(src_rate);
  auto q = num / den;
  const auto twice_rest = 2 * (num % den);
  if (twice_rest > den || (twice_rest == den && q % 2 == 1)) ++q;
  return std::max<std::size_t>(1, q);
}

}  // namespace

PcmBuffer _resample(std::span<const std::int16_t> block, int src_rate, int dst_rate) {
  if (src_rate == dst_rate || block.empty() || src_rate <= 0 || dst_rate <= 0) {
    return PcmBuffer(Pcm{block, dst_rate});
  }
  const std::size_t length = block.size();
  const std::size_t n = resampled_length(length, src_rate, dst_rate);
  std::vector<std::int16_t> out(n);
  if (length == 1 || n == 1) {
    std::fill(out.begin(), out.end(), block[0]);
    return PcmBuffer(std::move(out), dst_rate);
  }
  const double step = static_cast<double>(length - 1) / static_cast<double>(n - 1);
  for (std::size_t j = 0; j < n; ++j) {
    const double position = j == n - 1 ? static_cast<double>(length - 1) : static_cast<double>(j) * step;
    const auto left = std::min(static_cast<std::size_t>(position), length - 2);
    const double fraction = position - static_cast<double>(left);
    const double value = block[left] + (block[left + 1] - block[left]) * fraction;
    out[j] = static_cast<std::int16_t>(std::trunc(value));
  }
  return PcmBuffer(std::move(out), dst_rate);
}

std::string pcm_to_wav(std::span<const std::int16_t> block, int sample_rate) {
  return write_wav(Pcm{block, sample_rate}.bytes(), sample_rate);
}

}  // namespace dorlix
