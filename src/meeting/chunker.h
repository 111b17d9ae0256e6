#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace dorlix {

// Cuts one source's audio into utterances at pauses. Durations are counted in samples, not summed
// as seconds: ten 0.1 s blocks summed as floats fall short of 1.0 s and such an utterance was lost.
class Chunker {
 public:
  using OnChunk = std::function<void(std::vector<std::int16_t> samples)>;
  // Answers true when the block, with this level, must be dropped with everything buffered.
  using Gate = std::function<bool(float level)>;
  using OnLoud = std::function<void(float level, double seconds)>;

  Chunker(int sample_rate, OnChunk on_chunk, double silence_threshold = 300.0, double silence_seconds = 0.8,
          double min_seconds = 1.0, double max_seconds = 20.0, Gate gate = {}, OnLoud on_loud = {});

  // One block of samples at `sample_rate()`. Called on the capture's thread; `on_chunk` runs on it
  // under the chunker's lock.
  void feed(std::span<const std::int16_t> block);
  // The same for PCM bytes; a trailing odd byte is not a sample.
  void feed(std::string_view pcm_bytes);
  // Ends the current utterance: a piece when enough of it was loud, otherwise it is dropped.
  void flush();

  int sample_rate() const { return sample_rate_.load(std::memory_order_relaxed); }
  // The system capture learns its rate only when it starts, after the chunker exists.
  void set_sample_rate(int rate) { sample_rate_.store(rate, std::memory_order_relaxed); }

 private:
  // Whole samples at `rate` that reach `seconds`.
  static std::size_t samples_for(double seconds, int rate);
  void cut_locked();
  void clear_locked();

  std::atomic<int> sample_rate_;
  OnChunk on_chunk_;
  double silence_threshold_;
  double silence_seconds_;
  double min_seconds_;
  double max_seconds_;
  Gate gate_;
  OnLoud on_loud_;

  std::mutex mutex_;
  std::vector<std::int16_t> buffer_;
  std::size_t voiced_samples_ = 0;
  std::size_t silence_samples_ = 0;
  int buffer_rate_ = 0;  // the rate the counters were taken at
};

}  // namespace dorlix
