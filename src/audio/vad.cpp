#include "audio/vad.h"

#include "audio/wav.h"
#include "core/config.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>

namespace dorlix {

std::vector<std::uint8_t> _smooth_voiced(const std::vector<std::uint8_t>& raw, int onset, int hangover) {
  std::vector<std::uint8_t> voiced(raw.size(), 0);
  int run = 0;
  int hang = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i]) {
      ++run;
      if (run >= onset) {
        voiced[i] = 1;
        hang = hangover;
        std::size_t back = static_cast<std::size_t>(std::max(onset - 1, 0));
        for (std::size_t k = i >= back ? i - back : 0; k < i; ++k) voiced[k] = 1;
      } else if (hang > 0) {
        voiced[i] = 1;
        --hang;
      }
    } else {
      run = 0;
      if (hang > 0) {
        voiced[i] = 1;
        --hang;
      }
    }
  }
  return voiced;
}

TrimResult _trim_silence(std::string_view pcm, int rate, int threshold, int pad_ms, double collapse_gap_s) {
  const PcmView samples(pcm);
  if (samples.empty()) return {std::string(pcm), false};
  const std::size_t frame = static_cast<std::size_t>(std::max(1, static_cast<int>(0.02 * rate)));
  if (samples.size() < frame) return {std::string(pcm), true};

  const std::size_t n_frames = samples.size() / frame;
  // Comparing sums of squares with threshold² × frame decides level ≥ threshold exactly,
  // without a square root per frame.
  const double limit = threshold <= 0 ? -1.0 : static_cast<double>(threshold) * threshold * frame;
  std::vector<std::uint8_t> raw(n_frames, 0);
  for (std::size_t f = 0; f < n_frames; ++f) {
    std::int64_t sum = 0;
    const std::size_t base = f * frame;
    for (std::size_t k = 0; k < frame; ++k) {
      const std::int64_t s = samples[base + k];
      sum += s * s;
    }
    raw[f] = static_cast<double>(sum) >= limit;
  }

  const std::vector<std::uint8_t> voiced = _smooth_voiced(raw);
  const auto first_voiced = std::find(voiced.begin(), voiced.end(), 1);
  if (first_voiced == voiced.end()) return {std::string(), false};
  const auto last_voiced = std::find(voiced.rbegin(), voiced.rend(), 1);

  const std::size_t pad = static_cast<std::size_t>(
      std::max(1LL, static_cast<long long>(std::floor(pad_ms / 1000.0 * rate / static_cast<double>(frame)))));
  const std::size_t v_first = static_cast<std::size_t>(first_voiced - voiced.begin());
  const std::size_t v_last = n_frames - 1 - static_cast<std::size_t>(last_voiced - voiced.rbegin());
  const std::size_t first = v_first > pad ? v_first - pad : 0;
  const std::size_t last = std::min(v_last + 1 + pad, n_frames);

  std::string out;
  if (collapse_gap_s <= 0) {
    out.assign(samples.bytes(first * frame, last * frame));
    return {std::move(out), true};
  }

  const std::size_t gap = static_cast<std::size_t>(std::max(0.0, std::floor(collapse_gap_s * rate / frame)));
  out.reserve(2 * frame * (last - first));
  std::size_t copied_to = first;  // frames [first, copied_to) are already in `out`
  std::size_t i = first;
  while (i < last) {
    if (voiced[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < last && !voiced[j]) ++j;
    if (j - i > gap && j - i > 2 * pad) {
      out.append(samples.bytes(copied_to * frame, (i + pad) * frame));
      copied_to = j - pad;
    }
    i = j;
  }
  out.append(samples.bytes(copied_to * frame, last * frame));
  return {std::move(out), true};
}

TrimResult _trim_silence_wav(std::string_view wav, const Config& cfg) {
  if (!cfg.get_bool("vad_enabled", true)) return {std::string(wav), true};
  WavView parsed;
  try {
    parsed = parse_wav(wav);
  } catch (const WavError&) {
    return {std::string(wav), true};
  }
  const WavInfo& info = parsed.info;
  // A zero rate has no time scale to cut by; it is passed on like any audio we do not expect.
  if (info.channels != 1 || info.sample_width != 2 || info.rate <= 0) return {std::string(wav), true};

  const int threshold = static_cast<int>(cfg.get_int("vad_threshold", 180));
  const int pad_ms = static_cast<int>(cfg.get_int("vad_pad_ms", 150));
  const double collapse = cfg.get_number("vad_collapse_gap_s", 0.0);
  TrimResult trimmed = _trim_silence(parsed.pcm, info.rate, threshold, pad_ms, collapse);
  if (!trimmed.had_speech) return {std::string(), false};

  const double before = static_cast<double>(parsed.pcm.size() / 2) / info.rate;
  const double after = static_cast<double>(trimmed.audio.size() / 2) / info.rate;
  if (before - after > 0.3) {
    logger(LOG_REC)->debug("VAD: {:.1f}с -> {:.1f}с (обрізано {:.1f}с тиші)", before, after, before - after);
  }
  return {write_wav(trimmed.audio, info.rate), true};
}

}  // namespace dorlix
