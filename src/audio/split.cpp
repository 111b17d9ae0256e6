/*
 * Cuts long recordings into pieces at quiet spots and lengthens very short ones with silence, for
 * bare samples or for whole WAVs. The WAV functions parse their input, hand the samples to the PCM
 * functions and wrap each result in a new header. Split pieces are slices of the caller's samples,
 * so those samples must outlive them.
 */
#include "audio/split.h"

#include "core/log.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace dorlix {

std::size_t _quietest_cut(std::span<const std::int16_t> samples, int rate, std::size_t target) {
  if (rate <= 0) return target;
  const std::size_t n = samples.size();
  // At 16000 Hz with target 960000, reach is 48000 and the search covers samples 912000 to
  // 1008000; it is clipped at both ends of the audio.
  const auto reach = static_cast<std::size_t>(CHUNK_SEARCH_WINDOW * rate);
  const std::size_t lo = target > reach ? target - reach : 0;
  const std::size_t hi = std::min(n, target + reach);
  if (hi <= lo) return target;
  const std::size_t seg = hi - lo;
  const auto win = static_cast<std::size_t>(QUIET_WINDOW_SECONDS * rate);
  // At rates below 20 Hz the step would be 0 and the search would never move on.
  const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(QUIET_STEP_SECONDS * rate));
  if (win == 0 || seg <= win) return target;

  // Windows overlap by three quarters, so each step-long block is summed once and a window adds
  // up the whole blocks it spans and the few samples left over.
  const auto segment = samples.subspan(lo, seg);
  // At 16000 Hz a window is 3200 samples and a step 800, so whole is 4 and rest 0. At 11025 Hz
  // they are 2205 and 551, which leaves a rest of 1.
  const std::size_t whole = win / step;
  const std::size_t rest = win - whole * step;
  std::vector<std::uint64_t> blocks(seg / step);
  for (std::size_t b = 0; b < blocks.size(); ++b) blocks[b] = sum_of_squares(segment.subspan(b * step, step));

  // Equal windows compare by their sums of squares exactly as by their levels.
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  std::size_t best_start = 0;
  // The strict bound keeps s + win below seg, so blocks[b + k] and the leftover samples stay
  // inside the segment.
  for (std::size_t s = 0, b = 0; s < seg - win; s += step, ++b) {
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < whole; ++k) sum += blocks[b + k];
    if (rest > 0) sum += sum_of_squares(segment.subspan(s + whole * step, rest));
    // A tie keeps the earlier window: in pure digital silence the cut lands near lo, not at the
    // target.
    if (sum < best) {
      best = sum;
      best_start = s;
    }
  }
  return lo + best_start + win / 2;
}

std::size_t _quietest_cut(PcmView samples, int rate, std::size_t target) {
  const PcmBuffer buffer = PcmBuffer::from_bytes(samples.bytes(0, samples.size()), rate);
  return _quietest_cut(buffer.pcm().samples, rate, target);
}

std::vector<Pcm> _split_pcm_smart(Pcm pcm) {
  if (pcm.seconds() <= CHUNK_THRESHOLD_SECONDS) return {pcm};
  const std::size_t n = pcm.size();
  const int rate = pcm.rate;
  const auto target_len = static_cast<std::size_t>(CHUNK_TARGET_SECONDS * rate);
  const auto tail_len = static_cast<std::size_t>(CHUNK_TAIL_SECONDS * rate);
  const auto min_len = static_cast<std::size_t>(CHUNK_MIN_SECONDS * rate);

  std::vector<Pcm> pieces;
  std::size_t start = 0;
  while (start < n) {
    const std::size_t target = start + target_len;
    std::size_t end = n;
    // A cut is made only if more than 15 s would remain past the target. With 76 s left it cuts
    // near 60 s; with 75 s or less the rest becomes the last piece.
    if (target + tail_len < n) {
      end = std::max(_quietest_cut(pcm.samples, rate, target), start + min_len);
      // Moving at least one sample past start guarantees that the loop ends, and the cap at n
      // keeps the slice in range.
      end = std::min(std::max(end, start + 1), n);
    }
    pieces.push_back(pcm.slice(start, end));
    start = end;
  }
  return pieces;
}

std::vector<std::string> _split_wav_smart(std::string_view wav) {
  const WavView parsed = parse_wav(wav);
  const std::optional<PcmBuffer> samples = mono16_samples(parsed);
  if (!samples || samples->pcm().seconds() <= CHUNK_THRESHOLD_SECONDS) return {std::string(wav)};
  std::vector<std::string> pieces;
  // The pieces point into what `samples` holds, so it has to live until the last one is written.
  for (const Pcm& piece : _split_pcm_smart(samples->pcm())) pieces.push_back(write_wav(piece.bytes(), piece.rate));
  return pieces;
}

PcmBuffer _pad_short_pcm(Pcm pcm) {
  // A damaged header may claim billions of samples a second: that silence would not fit in memory.
  if (pcm.rate <= 0 || pcm.rate > PAD_MAX_RATE) return PcmBuffer(pcm);
  const double duration = pcm.seconds();
  if (duration >= MIN_API_SECONDS) return PcmBuffer(pcm);
  // Half a second at 16000 Hz needs (1.25 - 0.5) * 16000 = 12000 zeros, which makes 20000 samples
  // in all.
  const auto need = static_cast<long long>((PAD_TO_SECONDS - duration) * pcm.rate);
  if (need <= 0) return PcmBuffer(pcm);

  logger(LOG_API)->debug("padding: {:.2f}с -> {:.2f}с", duration, PAD_TO_SECONDS);
  std::vector<std::int16_t> padded(pcm.size() + static_cast<std::size_t>(need), 0);
  std::copy(pcm.samples.begin(), pcm.samples.end(), padded.begin());
  return PcmBuffer(std::move(padded), pcm.rate);
}

std::string _pad_short_wav(std::string_view wav) {
  WavView parsed;
  try {
    parsed = parse_wav(wav);
  } catch (const WavError&) {
    return std::string(wav);
  }
  const std::optional<PcmBuffer> samples = mono16_samples(parsed);
  if (!samples) return std::string(wav);
  const PcmBuffer padded = _pad_short_pcm(samples->pcm());
  // A buffer that owns nothing means no padding was added, so the original bytes go back with
  // their extra chunks intact. A padded WAV is rebuilt from its samples alone and loses those
  // chunks.
  if (!padded.owns()) return std::string(wav);
  return write_wav(padded.pcm().bytes(), padded.pcm().rate);
}

}  // namespace dorlix
