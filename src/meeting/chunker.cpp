/*
 * Turns a stream of blocks into utterances by comparing each block's level with a threshold.
 * Buffering begins at a loud block and ends at a long enough pause or at the length limit, when
 * the piece goes to the callback or is discarded. Two sample counters, guarded with the buffer by
 * one mutex, drive that choice.
 */
#include "meeting/chunker.h"

#include "audio/pcm.h"
#include "meeting/audio_util.h"

#include <cmath>
#include <utility>

namespace dorlix {

Chunker::Chunker(int sample_rate, OnChunk on_chunk, double silence_threshold, double silence_seconds,
                 double min_seconds, double max_seconds, Gate gate, OnLoud on_loud)
    : sample_rate_(sample_rate),
      on_chunk_(std::move(on_chunk)),
      silence_threshold_(silence_threshold),
      silence_seconds_(silence_seconds),
      min_seconds_(min_seconds),
      max_seconds_(max_seconds),
      gate_(std::move(gate)),
      on_loud_(std::move(on_loud)) {}

std::size_t Chunker::samples_for(double seconds, int rate) {
  if (!(seconds > 0.0)) return 0;
  // A limit such as 0.6 s at 16000 Hz comes out a hair above 9600; that hair must not ask for
  // one more sample.
  return static_cast<std::size_t>(std::ceil(seconds * rate - 1e-6));
}

void Chunker::feed(std::string_view pcm_bytes) {
  const PcmBuffer samples = PcmBuffer::from_bytes(pcm_bytes, sample_rate());
  feed(samples.pcm().samples);
}

void Chunker::feed(std::span<const std::int16_t> block) {
  const int rate = sample_rate();
  // Audio without a time scale cannot be measured against the pauses.
  if (rate <= 0) return;
  const float level = _rms(block);
  const bool loud = level >= silence_threshold_;
  // Runs before the gate and outside the lock, so even a block the gate then drops is reported as
  // loud.
  if (loud && on_loud_) on_loud_(level, static_cast<double>(block.size()) / rate);
  if (gate_ && gate_(level)) {
    std::lock_guard lock(mutex_);
    clear_locked();
    return;
  }

  std::lock_guard lock(mutex_);
  // Leading silence is not stored, so a piece starts with a loud block.
  if (!loud && buffer_.empty()) return;
  buffer_rate_ = rate;
  buffer_.insert(buffer_.end(), block.begin(), block.end());
  if (loud) {
    voiced_samples_ += block.size();
    silence_samples_ = 0;
  } else {
    silence_samples_ += block.size();
  }
  const bool pause = silence_samples_ >= samples_for(silence_seconds_, rate);
  // With the defaults at 16000 Hz, 16000 loud samples followed by 12800 quiet ones make a piece,
  // while 8000 loud ones are discarded at the same pause. The 320000-sample limit cuts however
  // little was loud.
  if ((pause && voiced_samples_ >= samples_for(min_seconds_, rate)) ||
      buffer_.size() >= samples_for(max_seconds_, rate)) {
    cut_locked();
  } else if (pause) {
    // A short burst followed by a pause is noise, not an utterance.
    clear_locked();
  }
}

void Chunker::flush() {
  std::lock_guard lock(mutex_);
  if (!buffer_.empty() && voiced_samples_ >= samples_for(min_seconds_, buffer_rate_)) {
    cut_locked();
  } else {
    clear_locked();
  }
}

void Chunker::cut_locked() {
  std::vector<std::int16_t> piece = std::move(buffer_);
  // Resets the counters before the callback, so they match the emptied buffer even if it throws.
  // The callback must not call feed() or flush(), because the mutex is not recursive.
  clear_locked();
  if (on_chunk_) on_chunk_(std::move(piece));
}

void Chunker::clear_locked() {
  buffer_ = {};
  voiced_samples_ = 0;
  silence_samples_ = 0;
}

}  // namespace dorlix
