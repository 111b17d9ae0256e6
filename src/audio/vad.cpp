#include "audio/vad.h"

#include "audio/wav.h"
#include "core/config.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace dorlix {
namespace {

// 20 ms of samples, at least one.
std::size_t frame_samples(int rate) { return static_cast<std::size_t>(std::max(1, static_cast<int>(0.02 * rate))); }

struct FrameSpan {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
};

// The first and the last voiced frame as the smoothing marks them, found from the two ends. Only
// a run of onset loud frames opens speech and nothing else renews the hangover, so the first
// voiced frame starts the first such run and the last one ends the hangover of the last run;
// the middle of the recording never needs to be looked at.
template <class Loud>
std::optional<FrameSpan> voiced_ends(std::size_t n_frames, const Loud& loud) {
  constexpr std::size_t onset = VAD_ONSET_FRAMES;
  std::size_t run = 0;
  std::size_t first_run_end = n_frames;
  for (std::size_t f = 0; f < n_frames && first_run_end == n_frames; ++f) {
    run = loud(f) ? run + 1 : 0;
    if (run >= onset) first_run_end = f;
  }
  if (first_run_end == n_frames) return std::nullopt;

  // Going down from the end, the first run found is the last one; it is found at the latest
  // where the first run lies.
  run = 0;
  std::size_t last_run_end = first_run_end;
  for (std::size_t f = n_frames; f-- > first_run_end + 1 - onset;) {
    run = loud(f) ? run + 1 : 0;
    if (run >= onset) {
      last_run_end = f + onset - 1;
      break;
    }
  }
  return FrameSpan{first_run_end + 1 - onset, std::min(last_run_end + VAD_HANGOVER_FRAMES, n_frames - 1)};
}

}  // namespace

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

TrimmedPcm _trim_silence(Pcm pcm, int threshold, int pad_ms, double collapse_gap_s) {
  if (pcm.empty()) return {PcmBuffer(pcm), false};
  const int rate = pcm.rate;
  const std::size_t frame = frame_samples(rate);
  if (pcm.size() < frame) return {PcmBuffer(pcm), true};

  const std::size_t n_frames = pcm.size() / frame;
  // Comparing sums of squares with threshold² × frame decides level ≥ threshold exactly,
  // without a square root per frame.
  const double limit = threshold <= 0 ? -1.0 : static_cast<double>(threshold) * threshold * frame;
  auto loud = [&](std::size_t f) {
    return static_cast<double>(sum_of_squares(pcm.samples.subspan(f * frame, frame))) >= limit;
  };

  // Shortening pauses needs every frame's flag; trimming the ends alone does not.
  std::vector<std::uint8_t> voiced;
  std::optional<FrameSpan> speech;
  if (collapse_gap_s <= 0) {
    speech = voiced_ends(n_frames, loud);
  } else {
    std::vector<std::uint8_t> raw(n_frames);
    for (std::size_t f = 0; f < n_frames; ++f) raw[f] = loud(f);
    voiced = _smooth_voiced(raw);
    const auto first_voiced = std::find(voiced.begin(), voiced.end(), 1);
    if (first_voiced != voiced.end()) {
      const auto last_voiced = std::find(voiced.rbegin(), voiced.rend(), 1);
      speech = FrameSpan{static_cast<std::size_t>(first_voiced - voiced.begin()),
                         n_frames - 1 - static_cast<std::size_t>(last_voiced - voiced.rbegin())};
    }
  }
  if (!speech) return {PcmBuffer(Pcm{{}, rate}), false};

  const std::size_t pad = static_cast<std::size_t>(
      std::max(1LL, static_cast<long long>(std::floor(pad_ms / 1000.0 * rate / static_cast<double>(frame)))));
  const std::size_t first = speech->first > pad ? speech->first - pad : 0;
  const std::size_t last = std::min(speech->last + 1 + pad, n_frames);

  if (collapse_gap_s <= 0) return {PcmBuffer(pcm.slice(first * frame, last * frame)), true};

  // A gap longer than the recording collapses nothing; a hand-edited 1e300 must not overflow.
  const std::size_t gap = static_cast<std::size_t>(
      std::clamp(std::floor(collapse_gap_s * rate / frame), 0.0, static_cast<double>(n_frames)));
  std::vector<std::int16_t> out;
  out.reserve(frame * (last - first));
  auto keep = [&](std::size_t from_frame, std::size_t to_frame) {
    const auto part = pcm.samples.subspan(from_frame * frame, (to_frame - from_frame) * frame);
    out.insert(out.end(), part.begin(), part.end());
  };
  std::size_t kept_to = first;  // frames [first, kept_to) are already in `out`
  std::size_t i = first;
  while (i < last) {
    if (voiced[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < last && !voiced[j]) ++j;
    if (j - i > gap && j - i > 2 * pad) {
      keep(kept_to, i + pad);
      kept_to = j - pad;
    }
    i = j;
  }
  keep(kept_to, last);
  return {PcmBuffer(std::move(out), rate), true};
}

TrimResult _trim_silence(std::string_view pcm, int rate, int threshold, int pad_ms, double collapse_gap_s) {
  const PcmBuffer samples = PcmBuffer::from_bytes(pcm, rate);
  const Pcm in = samples.pcm();
  // Too little to judge: the bytes go back as they came, a stray odd byte included.
  if (in.empty()) return {std::string(pcm), false};
  if (in.size() < frame_samples(rate)) return {std::string(pcm), true};
  const TrimmedPcm trimmed = _trim_silence(in, threshold, pad_ms, collapse_gap_s);
  return {std::string(trimmed.audio.pcm().bytes()), trimmed.had_speech};
}

TrimmedPcm _trim_silence_pcm(Pcm pcm, const Config& cfg) {
  // A zero rate has no time scale to cut by; it is passed on like any audio we do not expect.
  if (!cfg.get_bool("vad_enabled", true) || pcm.rate <= 0) return {PcmBuffer(pcm), true};
  // Hand-edited values beyond int would wrap around to a different threshold or padding.
  auto int_setting = [&](const char* key, long long fallback) {
    return static_cast<int>(std::clamp<long long>(cfg.get_int(key, fallback), 0, std::numeric_limits<int>::max()));
  };
  const int threshold = int_setting("vad_threshold", 180);
  const int pad_ms = int_setting("vad_pad_ms", 150);
  const double collapse = cfg.get_number("vad_collapse_gap_s", 0.0);
  TrimmedPcm trimmed = _trim_silence(pcm, threshold, pad_ms, collapse);
  if (!trimmed.had_speech) return trimmed;

  const double before = pcm.seconds();
  const double after = trimmed.audio.pcm().seconds();
  if (before - after > 0.3) {
    logger(LOG_REC)->debug("VAD: {:.1f}с -> {:.1f}с (обрізано {:.1f}с тиші)", before, after, before - after);
  }
  return trimmed;
}

TrimResult _trim_silence_wav(std::string_view wav, const Config& cfg) {
  if (!cfg.get_bool("vad_enabled", true)) return {std::string(wav), true};
  WavView parsed;
  try {
    parsed = parse_wav(wav);
  } catch (const WavError&) {
    return {std::string(wav), true};
  }
  const std::optional<PcmBuffer> samples = mono16_samples(parsed);
  if (!samples) return {std::string(wav), true};
  const TrimmedPcm trimmed = _trim_silence_pcm(samples->pcm(), cfg);
  if (!trimmed.had_speech) return {std::string(), false};
  return {write_wav(trimmed.audio.pcm().bytes(), parsed.info.rate), true};
}

}  // namespace dorlix
