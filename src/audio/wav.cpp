/*
 * Reads and writes RIFF/WAVE data held in memory. parse_wav walks the chunks in file order, keeps
 * the facts from fmt and returns at the first data chunk with a view into the caller's bytes;
 * mono16_samples then lets through one layout only. In the other direction wav_header and
 * write_wav share append_header, so both produce the same header. Integers are put together byte
 * by byte, so neither the host's byte order nor the alignment of the buffer matters.
 */
#include "audio/wav.h"

#include <algorithm>
#include <limits>

namespace dorlix {
namespace {

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// Does not check bounds: the caller makes sure that four bytes exist at `at`. The lowest byte
// comes first, so 44 AC 00 00 reads as 0xAC44 = 44100.
std::uint32_t read_u32(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t read_u16(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// The RIFF size leaves out its own first eight bytes, hence 36 + data. One second of mono 16-bit
// audio at 16000 Hz has 32000 data bytes, so the fields hold RIFF size 32036, byte rate 32000 and
// block align 2. Sizes are stored in 32 bits, so 36 + data_bytes must fit there.
void append_header(std::string& out, std::size_t data_bytes, int rate, int channels, int sample_width) {
  const auto block_align = static_cast<std::uint16_t>(channels * sample_width);
  out += "RIFF";
  put_u32(out, static_cast<std::uint32_t>(36 + data_bytes));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, FORMAT_PCM);
  put_u16(out, static_cast<std::uint16_t>(channels));
  put_u32(out, static_cast<std::uint32_t>(rate));
  put_u32(out, static_cast<std::uint32_t>(rate) * block_align);
  put_u16(out, block_align);
  put_u16(out, static_cast<std::uint16_t>(8 * sample_width));
  out += "data";
  put_u32(out, static_cast<std::uint32_t>(data_bytes));
}

}  // namespace

WavView parse_wav(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") {
    throw WavError("файл не є WAV (немає заголовка RIFF/WAVE)");
  }
  WavView out;
  bool have_fmt = false;
  std::size_t pos = 12;
  // A chunk header takes eight bytes; a shorter rest ends the walk. The condition also keeps
  // `available` from going below zero.
  while (pos + 8 <= wav.size()) {
    std::string_view id = wav.substr(pos, 4);
    std::size_t size = read_u32(wav, pos + 4);
    std::size_t body = pos + 8;
    std::size_t available = wav.size() - body;
    if (id == "fmt ") {
      if (size < 16 || available < 16) throw WavError("пошкоджений WAV: неповний блок fmt");
      std::uint16_t format = read_u16(wav, body);
      // With fewer than 26 bytes the sub-format cannot be read; the format then stays 0xFFFE and
      // is refused below.
      if (format == FORMAT_EXTENSIBLE && size >= 26 && available >= 26) {
        format = read_u16(wav, body + 24);  // first two bytes of the sub-format GUID
      }
      if (format != FORMAT_PCM) throw WavError("WAV не в форматі PCM (кодування " + std::to_string(format) + ")");
      out.info.channels = read_u16(wav, body + 2);
      out.info.rate =
          static_cast<int>(std::min<std::uint32_t>(read_u32(wav, body + 4), std::numeric_limits<int>::max()));
      int bits = read_u16(wav, body + 14);
      // Rounds up to whole bytes: 12 bits take 2, 24 bits take 3, and 0 bits give 0, which is
      // refused below. Both zero checks also protect the division by frame_bytes in the data
      // branch.
      out.info.sample_width = (bits + 7) / 8;
      if (out.info.channels == 0) throw WavError("пошкоджений WAV: нуль каналів");
      if (out.info.sample_width == 0) throw WavError("пошкоджений WAV: нульова розрядність");
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) throw WavError("пошкоджений WAV: блок data перед fmt");
      std::size_t frame_bytes = static_cast<std::size_t>(out.info.channels) * out.info.sample_width;
      std::size_t bytes = std::min(size, available);
      // Drops an incomplete last frame: 4-byte frames in 4003 bytes leave 4000, so 1000 frames.
      bytes -= bytes % frame_bytes;
      out.pcm = wav.substr(body, bytes);
      out.info.frames = bytes / frame_bytes;
      return out;
    }
    if (size > available) break;
    pos = body + size + (size & 1);  // chunks are padded to even length
  }
  throw WavError(have_fmt ? "пошкоджений WAV: немає блоку data" : "пошкоджений WAV: немає блоку fmt");
}

std::optional<PcmBuffer> mono16_samples(const WavView& wav) {
  // Interleaved channels or another width would turn into wrong samples if read as consecutive
  // 16-bit values.
  if (wav.info.channels != 1 || wav.info.sample_width != 2 || wav.info.rate <= 0) return std::nullopt;
  return PcmBuffer::from_bytes(wav.pcm, wav.info.rate);
}

std::string wav_header(std::size_t data_bytes, int rate, int channels, int sample_width) {
  std::string out;
  out.reserve(WAV_HEADER_BYTES);
  append_header(out, data_bytes, rate, channels, sample_width);
  return out;
}

std::string write_wav(std::string_view pcm, int rate, int channels, int sample_width) {
  std::string out;
  out.reserve(WAV_HEADER_BYTES + pcm.size());
  append_header(out, pcm.size(), rate, channels, sample_width);
  out.append(pcm);
  return out;
}

}  // namespace dorlix
