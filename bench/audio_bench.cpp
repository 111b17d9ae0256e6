// Trimming, smoothing and splitting of long dictations at 16000 Hz. Ranges are recording
// lengths in seconds, so linear cost shows as a flat samples-per-second figure.
#include "audio/split.h"
#include "audio/vad.h"
#include "audio/wav.h"
#include "core/config.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int RATE = 16000;

// Speech-like: loud stretches of 1.5 to 6 s with pauses of 0.3 to 2.5 s of low noise.
std::string speech_like_pcm(int seconds) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> talk(1.5, 6.0), pause(0.3, 2.5);
  std::normal_distribution<double> noise(0.0, 30.0);
  const std::size_t total = static_cast<std::size_t>(seconds) * RATE;
  std::string pcm;
  pcm.reserve(2 * total);
  std::size_t n = 0;
  bool loud = false;
  while (n < total) {
    const std::size_t len = static_cast<std::size_t>((loud ? talk(rng) : pause(rng)) * RATE);
    for (std::size_t k = 0; k < len && n < total; ++k, ++n) {
      double v = noise(rng);
      if (loud) v += 4000.0 * std::sin(2 * M_PI * 220.0 * n / RATE) * (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * n / RATE));
      const auto s = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
      pcm.push_back(static_cast<char>(s & 0xFF));
      pcm.push_back(static_cast<char>((s >> 8) & 0xFF));
    }
    loud = !loud;
  }
  return pcm;
}

void BM_TrimSilence(benchmark::State& state) {
  const std::string pcm = speech_like_pcm(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = dorlix::_trim_silence(pcm, RATE, 180, 150, 0.0);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pcm.size() / 2));
}

void BM_TrimSilenceCollapse(benchmark::State& state) {
  const std::string pcm = speech_like_pcm(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = dorlix::_trim_silence(pcm, RATE, 180, 150, 0.5);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pcm.size() / 2));
}

// The worst case for trimming on samples: low noise throughout, so no speech ends the search
// from either side and every frame's level is taken.
void BM_TrimSilenceNoSpeech(benchmark::State& state) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 30.0);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(state.range(0)) * RATE);
  for (auto& s : samples) s = static_cast<std::int16_t>(noise(rng));
  for (auto _ : state) {
    auto out = dorlix::_trim_silence(dorlix::Pcm{samples, RATE});
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
}

// Items are the samples the frames stand for, to compare with the other stages.
void BM_SmoothVoiced(benchmark::State& state) {
  const std::string pcm = speech_like_pcm(static_cast<int>(state.range(0)));
  const dorlix::PcmView samples(pcm);
  const std::size_t frame = RATE / 50;
  std::vector<std::uint8_t> raw(samples.size() / frame);
  for (std::size_t f = 0; f < raw.size(); ++f) raw[f] = std::abs(samples[f * frame + 7]) > 180;
  for (auto _ : state) {
    auto out = dorlix::_smooth_voiced(raw);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
}

void BM_SplitWavSmart(benchmark::State& state) {
  const std::string wav = dorlix::write_wav(speech_like_pcm(static_cast<int>(state.range(0))), RATE);
  for (auto _ : state) {
    auto pieces = dorlix::_split_wav_smart(wav);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>((wav.size() - dorlix::WAV_HEADER_BYTES) / 2));
}

// What a long dictation goes through between the recorder and the upload, on WAV bytes:
// trimming, splitting and padding of every piece.
void BM_DictationPathWav(benchmark::State& state) {
  const std::string wav = dorlix::write_wav(speech_like_pcm(static_cast<int>(state.range(0))), RATE);
  const dorlix::Config cfg;
  for (auto _ : state) {
    const dorlix::TrimResult trimmed = dorlix::_trim_silence_wav(wav, cfg);
    for (const std::string& piece : dorlix::_split_wav_smart(trimmed.audio)) {
      auto upload = dorlix::_pad_short_wav(piece);
      benchmark::DoNotOptimize(upload);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>((wav.size() - dorlix::WAV_HEADER_BYTES) / 2));
}

// The same on samples, as the dictation cycle hands them over: views instead of copies, and
// only the header of each upload is built.
void BM_DictationPath(benchmark::State& state) {
  const std::string pcm = speech_like_pcm(static_cast<int>(state.range(0)));
  const dorlix::PcmBuffer recording = dorlix::PcmBuffer::from_bytes(pcm, RATE);
  const dorlix::Config cfg;
  for (auto _ : state) {
    const dorlix::TrimmedPcm trimmed = dorlix::_trim_silence_pcm(recording.pcm(), cfg);
    for (const dorlix::Pcm& piece : dorlix::_split_pcm_smart(trimmed.audio.pcm())) {
      const dorlix::PcmBuffer upload = dorlix::_pad_short_pcm(piece);
      auto header = dorlix::wav_header(upload.pcm().bytes().size(), RATE);
      benchmark::DoNotOptimize(header);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pcm.size() / 2));
}

}  // namespace

BENCHMARK(BM_DictationPath)->Arg(285)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationPathWav)->Arg(285)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimSilence)->Arg(75)->Arg(150)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimSilenceNoSpeech)->Arg(285)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimSilenceCollapse)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmoothVoiced)->Arg(75)->Arg(150)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitWavSmart)->Arg(150)->Arg(300)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
