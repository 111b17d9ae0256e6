/*
 * Presents raw bytes as 16-bit samples, copying them when their address is misaligned, and sums
 * squares exactly in 64 bits.
 */
#include "audio/pcm.h"

#include <algorithm>
#include <cstring>

namespace dorlix {

PcmBuffer PcmBuffer::from_bytes(std::string_view bytes, int rate) {
  const std::size_t count = bytes.size() / sizeof(std::int16_t);
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(std::int16_t) == 0) {
    return PcmBuffer(Pcm{{reinterpret_cast<const std::int16_t*>(bytes.data()), count}, rate});
  }
  std::vector<std::int16_t> copy(count);
  if (count > 0) std::memcpy(copy.data(), bytes.data(), count * sizeof(std::int16_t));
  return PcmBuffer(std::move(copy), rate);
}

std::uint64_t sum_of_squares(std::span<const std::int16_t> samples) {
  constexpr std::size_t BLOCK = 65536;
  std::uint64_t total = 0;
  for (std::size_t start = 0; start < samples.size(); start += BLOCK) {
    const std::int16_t* p = samples.data() + start;
    const std::size_t n = std::min(BLOCK, samples.size() - start);
    // The low halves reach at most 65536 * 65535 = 4294901760, just under 2^32, so a larger BLOCK
    // could wrap.
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const auto square = static_cast<std::uint32_t>(std::int32_t{p[k]} * p[k]);
      high += square >> 16;
      low += square & 0xFFFF;
    }
    // Rejoins the halves: 300 squared is 90000, split into 1 and 24464, and 1 * 65536 + 24464 is
    // 90000 again.
    total += (std::uint64_t{high} << 16) + low;
  }
  return total;
}

}  // namespace dorlix
