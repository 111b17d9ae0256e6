#include "audio/split.h"

#include "audio/test_signal.h"
#include "audio/wav.h"

#include <gtest/gtest.h>

namespace dorlix {
namespace {

constexpr int RATE = 16000;

std::vector<std::size_t> piece_lengths(const std::vector<std::string>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) {
    const WavView v = parse_wav(p);
    EXPECT_EQ(v.info.rate, RATE);
    EXPECT_EQ(v.info.channels, 1);
    out.push_back(v.info.frames);
  }
  return out;
}

// Loud speech with 200 ms of silence centred on each of `quiet_at` (seconds).
std::string speech_with_dips(double seconds, std::vector<double> quiet_at) {
  test::Signal s(RATE);
  double t = 0;
  for (double q : quiet_at) {
    s.seconds(3000, q - 0.1 - t).seconds(0, 0.2);
    t = q + 0.1;
  }
  s.seconds(3000, seconds - t);
  return s.wav();
}

TEST(SplitWav, CutsAtTheQuietestPointNearEachTarget) {
  const struct {
    const char* name;
    std::string wav;
    std::vector<std::size_t> lengths;  // samples per piece
  } cases[] = {
      {"75.0 s stays whole", speech_with_dips(75.0, {}), {75 * RATE}},
      // Silence at 61.0–61.2 s lies exactly on a search window: the cut is its middle.
      {"76 s, quiet point after the target", speech_with_dips(76.0, {61.1}), {977600, 76 * RATE - 977600}},
      {"200 s, quiet points on the targets",
       speech_with_dips(200.0, {60, 120, 180}),
       {60 * RATE, 60 * RATE, 60 * RATE, 20 * RATE}},
      // All windows equal: the first one wins, 2.9 s before the target.
      {"80 s of silence", test::Signal(RATE).seconds(0, 80.0).wav(), {913600, 80 * RATE - 913600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = _split_wav_smart(c.wav);
    EXPECT_EQ(piece_lengths(pieces), c.lengths);
    std::string joined;
    for (const auto& p : pieces) joined += parse_wav(p).pcm;
    EXPECT_TRUE(joined == parse_wav(c.wav).pcm) << "pieces must add up to the recording";

    // On samples the pieces are consecutive views into the recording itself.
    const PcmBuffer input = PcmBuffer::from_bytes(parse_wav(c.wav).pcm, RATE);
    const std::int16_t* next = input.pcm().samples.data();
    std::vector<std::size_t> lengths;
    for (const Pcm& piece : _split_pcm_smart(input.pcm())) {
      EXPECT_EQ(piece.samples.data(), next);
      EXPECT_EQ(piece.rate, RATE);
      next += piece.size();
      lengths.push_back(piece.size());
    }
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(SplitWav, ReturnsTheVeryBytesWhenNotSplitting) {
  const std::string short_wav = test::Signal(RATE).seconds(1000, 10.0).wav();
  const std::string stereo = write_wav(std::string(100 * RATE * 4, '\x01'), RATE, 2, 2);
  const std::string zero_rate = write_wav(std::string(100 * RATE * 2, '\x01'), 0);
  for (const std::string* wav : {&short_wav, &stereo, &zero_rate}) {
    const auto pieces = _split_wav_smart(*wav);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_TRUE(pieces[0] == *wav);
  }
}

TEST(SplitWav, RejectsWhatIsNotAWav) {
  const std::string wav = test::Signal(RATE).seconds(1000, 1.0).wav();
  EXPECT_THROW(_split_wav_smart("not audio"), WavError);
  EXPECT_THROW(_split_wav_smart(wav.substr(0, 30)), WavError);
  EXPECT_THROW(_split_wav_smart(""), WavError);
}

TEST(QuietestCut, ShortSegmentKeepsTheTarget) {
  const std::string pcm = test::Signal(RATE).level(1000, 3000).pcm();
  EXPECT_EQ(_quietest_cut(PcmView(pcm), RATE, 1500), 1500u);
}

TEST(QuietestCut, WindowsLongerThanTheirWholeSteps) {
  // At 22050 Hz a window is 4410 samples, four steps of 1102 and 2 more. Around the 5 s target
  // windows start at 44100 + k × 1102. Window 10 is silent but for its last 2 samples; window 60
  // is quiet throughout and, counting every sample, the quietest.
  constexpr int rate = 22050;
  test::Signal s(rate);
  s.level(1000, 55120).level(0, 4408).level(1000, 2).level(1000, 50690).level(10, 4410).level(1000, 105870);
  ASSERT_EQ(s.size(), 220500u);
  EXPECT_EQ(_quietest_cut(PcmView(s.pcm()), rate, 110250), 110220u + 2205);
}

TEST(QuietestCut, TinyRatesStillFinish) {
  // At 10 Hz the 50 ms step rounds to nothing; the search must still move on.
  const std::string pcm = test::Signal(10).level(500, 200).pcm();
  const std::size_t cut = _quietest_cut(PcmView(pcm), 10, 100);
  EXPECT_GE(cut, 70u);
  EXPECT_LE(cut, 130u);
}

TEST(PadShortWav, LengthensShortUploadsWithTrailingSilence) {
  const struct {
    std::size_t samples;
    std::size_t expected;
  } cases[] = {{8000, 20000}, {15840, 20000}, {16000, 16000}, {1, 20000}, {0, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    test::Signal signal(RATE);
    signal.level(700, c.samples);
    const std::string wav = signal.wav();
    const std::string padded = _pad_short_wav(wav);
    const WavView out = parse_wav(padded);
    EXPECT_EQ(out.info.frames, c.expected);
    EXPECT_EQ(out.pcm.substr(0, 2 * c.samples), parse_wav(wav).pcm);
    EXPECT_EQ(out.pcm.find_first_not_of('\0', 2 * c.samples), std::string::npos);
    if (c.expected == c.samples) {
      EXPECT_TRUE(padded == wav);
    }

    // On samples: the same audio, and a buffer of its own only when silence was added.
    const PcmBuffer input = PcmBuffer::from_bytes(signal.pcm(), RATE);
    const PcmBuffer view = _pad_short_pcm(input.pcm());
    EXPECT_TRUE(view.pcm().bytes() == out.pcm);
    EXPECT_EQ(view.owns(), c.expected != c.samples);
  }
}

TEST(PadShortWav, PassesThroughWhatItDoesNotExpect) {
  // The last one is a damaged header claiming 4227858532 Hz: padding it would take 5 GB.
  for (const std::string& wav : {std::string("not a wav"), write_wav(std::string(400, '\0'), RATE, 2, 2),
                                 write_wav(std::string(400, '\0'), RATE, 1, 1), write_wav(std::string(400, '\0'), 0),
                                 write_wav(std::string(600, '\0'), static_cast<int>(0xFC000064u))}) {
    EXPECT_TRUE(_pad_short_wav(wav) == wav);
  }
}

}  // namespace
}  // namespace dorlix
