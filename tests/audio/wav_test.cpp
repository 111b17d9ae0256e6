/*
 * Checks WAV headers byte by byte, the parsing of well-formed, shortened and unacceptable files,
 * and the handling of raw 16-bit samples. Small helpers assemble chunks from integers up to a
 * whole RIFF container, so the writer is compared with bytes it did not produce itself. The same
 * helpers build inputs with layouts or defects that the parser must accept or refuse. The last
 * tests leave the container aside and look at how sample bytes are viewed, when they are copied
 * and how their squares add up.
 */
#include "audio/wav.h"

#include "audio/test_signal.h"

#include <gtest/gtest.h>

#include <vector>

namespace dorlix {
namespace {

// Shifting, rather than copying memory, puts the low byte first on any host.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// Gives 24 bytes: an 8-byte chunk header and 16 bytes of fields. Mono 16-bit at 16000 Hz has align
// 2 and 32000 bytes per second; zero channels give align 0.
std::string fmt_chunk(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  return "fmt " + le32(16) + le16(format) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

// The size field counts "WAVE" and the chunks, but not the 8 bytes before them.
std::string riff(const std::string& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; }

TEST(Wav, WritesTheCanonicalHeaderAndReadsItBack) {
  const std::string pcm = test::Signal(16000).level(1000, 321).pcm();
  const std::string wav = write_wav(pcm, 16000);
  ASSERT_EQ(wav.size(), WAV_HEADER_BYTES + pcm.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // 36 is 4 for "WAVE", 24 for the fmt chunk and 8 for the data header; with 642 bytes of samples
  // the field holds 678.
  EXPECT_EQ(wav.substr(4, 4), le32(36 + pcm.size()));
  EXPECT_EQ(wav.substr(12, 24), fmt_chunk(1, 1, 16000, 16));
  EXPECT_EQ(wav.substr(36, 8), "data" + le32(pcm.size()));

  const WavView parsed = parse_wav(wav);
  EXPECT_EQ(parsed.info.rate, 16000);
  EXPECT_EQ(parsed.info.channels, 1);
  EXPECT_EQ(parsed.info.sample_width, 2);
  EXPECT_EQ(parsed.info.frames, 321u);
  EXPECT_EQ(parsed.pcm, pcm);
}

TEST(Wav, ReadsFilesOtherWritersProduce) {
  // A LIST chunk of odd length (padded) before the data, and the extensible form of PCM.
  std::string extensible = "fmt " + le32(40) + le16(0xFFFE) + le16(2) + le32(8000) + le32(32000) + le16(4) + le16(16) +
                           le16(22) + le16(16) + le32(3) + le16(1) + std::string(14, '\x01');
  // The LIST size says 3 although 4 bytes follow. A reader that steps over only 3 looks for the
  // next chunk name one byte early and misses "data".
  const std::string wav =
      riff(extensible + "LIST" + le32(3) + "abc" + std::string(1, '\0') + "data" + le32(8) + std::string(8, '\x02'));
  const WavView parsed = parse_wav(wav);
  EXPECT_EQ(parsed.info.channels, 2);
  EXPECT_EQ(parsed.info.rate, 8000);
  // Stereo 16-bit frames take 4 bytes, so 8 bytes hold two.
  EXPECT_EQ(parsed.info.frames, 2u);
  EXPECT_EQ(parsed.pcm, std::string(8, '\x02'));
}

TEST(Wav, ReadsARecordingCutShortAsFarAsItGoes) {
  // The header promises 1000 bytes; only 7 arrived, so 3 whole 16-bit samples remain.
  const std::string wav = riff(fmt_chunk(1, 1, 16000, 16) + "data" + le32(1000) + "abcdefg");
  const WavView parsed = parse_wav(wav);
  EXPECT_EQ(parsed.info.frames, 3u);
  EXPECT_EQ(parsed.pcm, "abcdef");
}

TEST(Wav, RejectsWhatIsNotAPcmWave) {
  // Cut to 20 bytes, this ends right after the fmt chunk's size, before any of its fields.
  const std::string good = write_wav(std::string(100, '\0'), 16000);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, this is not audio at all"},
      {"truncated header", good.substr(0, 20)},
      {"RIFF but not WAVE", "RIFF" + le32(4) + "AVI "},
      {"float samples", riff(fmt_chunk(3, 1, 16000, 32) + "data" + le32(0))},
      {"no data chunk", riff(fmt_chunk(1, 1, 16000, 16))},
      {"data before fmt", riff("data" + le32(2) + "ab" + fmt_chunk(1, 1, 16000, 16))},
      {"zero channels", riff(fmt_chunk(1, 0, 16000, 16) + "data" + le32(0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_wav(c.bytes), WavError);
  }
}

TEST(Wav, PcmViewReadsSignedLittleEndianSamples) {
  const std::string bytes = le16(0x7FFF) + le16(0x8000) + le16(0xFFFF) + "x";
  PcmView view(bytes);
  ASSERT_EQ(view.size(), 3u);  // the odd byte is not a sample
  EXPECT_EQ(view[0], 32767);
  EXPECT_EQ(view[1], -32768);
  EXPECT_EQ(view[2], -1);
}

TEST(Pcm, BytesAreReadInPlaceUnlessMisaligned) {
  const std::string samples = le16(0x7FFF) + le16(0x8000) + le16(0xFFFF) + "x";
  const std::string shifted = "_" + samples;
  const struct {
    const char* name;
    // A view taken from a view, since std::string::substr would return a temporary and leave this
    // dangling. Both strings outlive the buffers that may point into them.
    std::string_view bytes;
    bool copied;
  } cases[] = {{"aligned", samples, false}, {"odd address", std::string_view(shifted).substr(1), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PcmBuffer buffer = PcmBuffer::from_bytes(c.bytes, 8000);
    const Pcm pcm = buffer.pcm();
    EXPECT_EQ(buffer.owns(), c.copied);
    EXPECT_EQ(pcm.rate, 8000);
    EXPECT_EQ(std::vector<std::int16_t>(pcm.samples.begin(), pcm.samples.end()),
              (std::vector<std::int16_t>{32767, -32768, -1}));  // the odd byte is not a sample
    EXPECT_EQ(pcm.bytes(), c.bytes.substr(0, 6));
    // Equal contents would not reveal a needless copy; the same address does.
    if (!c.copied) {
      EXPECT_EQ(pcm.bytes().data(), c.bytes.data());
    }
  }
}

TEST(Pcm, SumOfSquaresIsExactAtFullScale) {
  // Blocks of 65536 samples bound the 32-bit partial sums; these lengths straddle that.
  const struct {
    std::int16_t value;
    std::size_t count;
    // One full-scale square is 2^30, so four already exceed 32 bits. For -255, 65536 squares make
    // 4261478400, which still fits, but all 70000 make 4551750000, which does not.
    std::uint64_t sum;
  } cases[] = {
      {0, 0, 0},
      {-3, 5, 45},
      {-32768, 1, 1ull << 30},
      {-32768, 65536, 1ull << 46},
      {-32768, 65537, (1ull << 46) + (1ull << 30)},
      {32767, 200000, 200000ull * 32767 * 32767},
      {-255, 70000, 70000ull * 255 * 255},  // squares whose low half is large
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " x " << c.count);
    const std::vector<std::int16_t> samples(c.count, c.value);
    EXPECT_EQ(sum_of_squares(samples), c.sum);
  }
}

}  // namespace
}  // namespace dorlix
