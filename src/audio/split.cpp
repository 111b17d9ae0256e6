#include "audio/split.h"

#include "core/log.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace dorlix {

std::size_t _quietest_cut(PcmView samples, int rate, std::size_t target) {
  const std::size_t n = samples.size();
  const auto reach = static_cast<std::size_t>(CHUNK_SEARCH_WINDOW * rate);
  const std::size_t lo = target > reach ? target - reach : 0;
  const std::size_t hi = std::min(n, target + reach);
  if (hi <= lo) return target;
  const std::size_t seg = hi - lo;
  const auto win = static_cast<std::size_t>(QUIET_WINDOW_SECONDS * rate);
  // At rates below 20 Hz the step would be 0 and the search would never move on.
  const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(QUIET_STEP_SECONDS * rate));
  if (win == 0 || seg <= win) return target;

  // Equal windows compare by their sums of squares exactly as by their levels.
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  std::size_t best_start = 0;
  for (std::size_t s = 0; s < seg - win; s += step) {
    std::int64_t sum = 0;
    for (std::size_t k = lo + s, end = lo + s + win; k < end; ++k) {
      const std::int64_t v = samples[k];
      sum += v * v;
    }
    if (sum < best) {
      best = sum;
      best_start = s;
    }
  }
  return lo + best_start + win / 2;
}

std::vector<std::string> _split_wav_smart(std::string_view wav) {
  const WavView parsed = parse_wav(wav);
  const WavInfo& info = parsed.info;
  const double length = info.rate > 0 ? static_cast<double>(info.frames) / info.rate : 0.0;
  if (length <= CHUNK_THRESHOLD_SECONDS || info.channels != 1 || info.sample_width != 2) {
    return {std::string(wav)};
  }

  const PcmView samples(parsed.pcm);
  const std::size_t n = samples.size();
  const int rate = info.rate;
  const auto target_len = static_cast<std::size_t>(CHUNK_TARGET_SECONDS * rate);
  const auto tail_len = static_cast<std::size_t>(CHUNK_TAIL_SECONDS * rate);
  const auto min_len = static_cast<std::size_t>(CHUNK_MIN_SECONDS * rate);

  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < n) {
    const std::size_t target = start + target_len;
    std::size_t end = n;
    if (target + tail_len < n) {
      end = std::max(_quietest_cut(samples, rate, target), start + min_len);
      end = std::min(std::max(end, start + 1), n);
    }
    pieces.push_back(write_wav(samples.bytes(start, end), rate));
    start = end;
  }
  return pieces;
}

std::string _pad_short_wav(std::string_view wav) {
  WavView parsed;
  try {
    parsed = parse_wav(wav);
  } catch (const WavError&) {
    return std::string(wav);
  }
  const WavInfo& info = parsed.info;
  if (info.channels != 1 || info.sample_width != 2 || info.rate <= 0 || info.rate > PAD_MAX_RATE) {
    return std::string(wav);
  }
  const double duration = static_cast<double>(info.frames) / info.rate;
  if (duration >= MIN_API_SECONDS) return std::string(wav);
  const auto need = static_cast<long long>((PAD_TO_SECONDS - duration) * info.rate);
  if (need <= 0) return std::string(wav);

  logger(LOG_API)->debug("padding: {:.2f}с -> {:.2f}с", duration, PAD_TO_SECONDS);
  std::string pcm;
  pcm.reserve(parsed.pcm.size() + 2 * static_cast<std::size_t>(need));
  pcm.append(parsed.pcm);
  pcm.append(2 * static_cast<std::size_t>(need), '\0');
  return write_wav(pcm, info.rate);
}

}  // namespace dorlix
