/*
 * Checks the helpers that work on blocks of 16-bit samples: the RMS level, resampling by linear
 * interpolation, and wrapping as a WAV file. Expected samples are exact, so rounding of lengths
 * and truncation of values are part of what is tested.
 */
#include "meeting/audio_util.h"

#include "audio/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace dorlix {
namespace {

TEST(MeetingAudio, RmsOfBlocks) {
  struct Case {
    std::vector<std::int16_t> block;
    float expected;
  };
  // For {3, 4} the mean square is (9 + 16) / 2 = 12.5. The level of the -32768 block is 32768, one
  // more than a 16-bit sample can hold, and an empty block gives 0.
  const std::vector<Case> cases = {
      {{}, 0.0f},
      {{300, -300, 300, -300}, 300.0f},
      {{3, 4}, static_cast<float>(std::sqrt(12.5))},
      {{-32768, -32768}, 32768.0f},
      {{0, 0, 0}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(_rms(c.block), c.expected) << c.block.size();
}

TEST(MeetingAudio, ResampleInterpolatesBetweenTheEnds) {
  struct Case {
    std::vector<std::int16_t> block;
    int src_rate, dst_rate;
    std::vector<std::int16_t> expected;
  };
  // The first and last outputs sit on the first and last inputs, with the rest spread evenly
  // between. Two samples at double the rate become four, a third of the way apart: 0, 3.33, 6.67
  // and 10, cut to 0, 3, 6, 10.
  const std::vector<Case> cases = {
      {{0, 10}, 1, 2, {0, 3, 6, 10}},
      // Conversion truncates toward zero, not down.
      {{0, -10}, 1, 2, {0, -3, -6, -10}},
      {{100, 200, 300, 400}, 2, 1, {100, 400}},
      // A single output sample is the first input sample.
      {{7, 8, 9}, 4, 1, {7}},
      {{5}, 1, 3, {5, 5, 5}},
      // Lengths round halves to even: 2.5 -> 2, 3.5 -> 4.
      {{0, 1, 2, 3, 4}, 2, 1, {0, 4}},
      {{0, 60, 120, 180, 240, 300, 360}, 2, 1, {0, 120, 240, 360}},
  };
  for (const auto& c : cases) {
    const PcmBuffer out = _resample(c.block, c.src_rate, c.dst_rate);
    const auto samples = out.pcm().samples;
    EXPECT_EQ(std::vector<std::int16_t>(samples.begin(), samples.end()), c.expected) << c.block.size();
    EXPECT_EQ(out.pcm().rate, c.dst_rate);
  }
}

TEST(MeetingAudio, ResampleOfADeviceBlockKeepsItsEnds) {
  std::vector<std::int16_t> block(2048);
  // The subtraction wraps in size_t and the cast to 16 bits brings the sign back: the block is a
  // ramp from -15000 to 11611.
  for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<std::int16_t>(k * 13 % 30000 - 15000);
  const PcmBuffer resampled = _resample(block, 44100, 48000);
  const auto up = resampled.pcm().samples;
  // 2048 * 48000 / 44100 is 2229.1; the way down below gives 1881.6, rounded to 1882.
  ASSERT_EQ(up.size(), 2229u);
  EXPECT_EQ(up.front(), block.front());
  EXPECT_EQ(up.back(), block.back());
  EXPECT_EQ(_resample(block, 48000, 44100).pcm().size(), 1882u);
}

TEST(MeetingAudio, ResampleLeavesBlocksItNeedNotChange) {
  const std::vector<std::int16_t> block = {1, 2, 3};
  // Equal rates, a zero source rate and a negative target rate all hand the input back unchanged.
  for (const auto& [src, dst] : {std::pair{16000, 16000}, std::pair{0, 16000}, std::pair{16000, -1}}) {
    const PcmBuffer same = _resample(block, src, dst);
    // The result only points into the caller's samples here, so the block has to outlive it.
    EXPECT_FALSE(same.owns());
    EXPECT_EQ(same.pcm().samples.data(), block.data());
  }
  EXPECT_TRUE(_resample(std::span<const std::int16_t>{}, 44100, 48000).pcm().empty());
}

TEST(MeetingAudio, PcmToWavHoldsTheSamples) {
  const std::vector<std::int16_t> block = {0, 1, -1, 32767, -32768};
  const std::string wav = pcm_to_wav(block, 48000);
  ASSERT_EQ(wav.size(), WAV_HEADER_BYTES + 2 * block.size());
  const WavView view = parse_wav(wav);
  EXPECT_EQ(view.info.rate, 48000);
  EXPECT_EQ(view.info.channels, 1);
  EXPECT_EQ(view.info.sample_width, 2);
  EXPECT_EQ(view.info.frames, block.size());
  EXPECT_EQ(view.pcm, Pcm({block, 48000}).bytes());

  // No samples still gives a WAV that parses, with zero frames.
  EXPECT_EQ(parse_wav(pcm_to_wav({}, 16000)).info.frames, 0u);
}

}  // namespace
}  // namespace dorlix
