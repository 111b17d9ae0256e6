#pragma once

#include "audio/pcm.h"
#include "core/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace dorlix {

// Size of the canonical header write_wav produces.
inline constexpr std::size_t WAV_HEADER_BYTES = 44;

// What a WAV file says about its audio. `frames` counts sample frames (one sample per channel).
struct WavInfo {
  int rate = 0;
  int channels = 0;
  int sample_width = 0;  // bytes per sample
  std::size_t frames = 0;
};

// A parsed WAV: the header facts and a view of its PCM bytes inside the caller's buffer.
struct WavView {
  WavInfo info;
  std::string_view pcm;
};

// Raised for bytes that are not a RIFF/WAVE file of integer PCM; the text is for the user.
class WavError : public UserError {
 public:
  using UserError::UserError;
};

// Parses a RIFF/WAVE PCM file of any channel count and sample width. Extra chunks are skipped;
// a data chunk longer than the bytes present (a recording cut short) is read as far as it goes.
// Throws WavError for anything else. The view points into `wav`, which must outlive it.
WavView parse_wav(std::string_view wav);

// The samples of a parsed WAV that holds one channel of 16-bit samples at a rate above 0, in
// place where possible; nothing for any other audio.
std::optional<PcmBuffer> mono16_samples(const WavView& wav);

// The canonical 44-byte header in front of `data_bytes` of PCM, for an upload that sends the
// samples from where they lie.
std::string wav_header(std::size_t data_bytes, int rate, int channels = 1, int sample_width = 2);

// Wraps PCM bytes in the canonical 44-byte header.
std::string write_wav(std::string_view pcm, int rate, int channels = 1, int sample_width = 2);

// Signed 16-bit little-endian samples read in place from PCM bytes, so long recordings are
// never copied just to be looked at. A trailing odd byte is not a sample.
class PcmView {
 public:
  PcmView() = default;
  explicit PcmView(std::string_view bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size() / 2; }
  bool empty() const { return size() == 0; }
  std::int16_t operator[](std::size_t i) const {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + 2 * i;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
  }
  // The bytes of samples [first, last).
  std::string_view bytes(std::size_t first, std::size_t last) const {
    return bytes_.substr(2 * first, 2 * (last - first));
  }

 private:
  std::string_view bytes_;
};

}  // namespace dorlix
