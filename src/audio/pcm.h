#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace dorlix {

// Samples are read in place from the bytes of a recording or a WAV file, which are little-endian.
static_assert(std::endian::native == std::endian::little, "PCM bytes are read in place as little-endian samples");

// Mono signed 16-bit samples and their rate: the form dictation audio keeps from the recorder to
// the upload, so that it is neither copied nor wrapped in a WAV on the way.
struct Pcm {
  std::span<const std::int16_t> samples;
  int rate = 0;

  std::size_t size() const { return samples.size(); }
  bool empty() const { return samples.empty(); }
  // 0 when the rate is not above 0: such audio has no time scale.
  double seconds() const { return rate > 0 ? static_cast<double>(samples.size()) / rate : 0.0; }
  // Samples [first, last).
  Pcm slice(std::size_t first, std::size_t last) const { return {samples.subspan(first, last - first), rate}; }
  // The samples as the bytes of a WAV data chunk.
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(std::int16_t)};
  }
};

// Samples that either borrow someone else's buffer or own theirs: after inner pauses were cut
// out, silence was added, or bytes that were not 2-byte aligned had to be copied. A borrowing
// buffer is valid only while the buffer it borrows from is.
class PcmBuffer {
 public:
  PcmBuffer() = default;
  explicit PcmBuffer(Pcm borrowed) : borrowed_(borrowed.samples), rate_(borrowed.rate) {}
  PcmBuffer(std::vector<std::int16_t> owned, int rate) : owned_(std::move(owned)), rate_(rate), owns_(true) {}

  // PCM bytes seen as samples, in place whenever their address allows it (a std::string's
  // buffer always does). A trailing odd byte is not a sample.
  static PcmBuffer from_bytes(std::string_view bytes, int rate);

  Pcm pcm() const { return {owns_ ? std::span<const std::int16_t>(owned_) : borrowed_, rate_}; }
  bool owns() const { return owns_; }

 private:
  std::span<const std::int16_t> borrowed_;
  std::vector<std::int16_t> owned_;
  int rate_ = 0;
  bool owns_ = false;
};

// The exact sum of the squared samples, in a loop the compiler vectorises: each square (at most
// 2^30) is split into its high and low 16 bits and each half summed in 32 bits, which cannot
// wrap within the blocks of 65536 samples it works in.
std::uint64_t sum_of_squares(std::span<const std::int16_t> samples);

}  // namespace dorlix
