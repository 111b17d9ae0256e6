#include "audio/vad.h"

#include "audio/test_signal.h"
#include "audio/wav.h"
#include "core/config.h"

#include <gtest/gtest.h>

#include <random>

namespace dorlix {
namespace {

constexpr std::int16_t LOUD = 180;   // exactly the default threshold: counts as loud
constexpr std::int16_t QUIET = 179;  // just below it

std::vector<std::uint8_t> flags(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (char c : s) out.push_back(c == '1');
  return out;
}

std::string text(const std::vector<std::uint8_t>& f) {
  std::string out;
  for (auto v : f) out += v ? '1' : '0';
  return out;
}

TEST(SmoothVoiced, OpensOnTwoLoudFramesAndHoldsForTheHangover) {
  const struct {
    const char* raw;
    int onset;
    int hangover;
    const char* expected;
  } cases[] = {
      {"1000000", 2, 3, "0000000"},        // a click never opens speech
      {"1100000", 2, 3, "1111100"},        // both onset frames voiced, then 3 of hangover
      {"0110010000", 2, 3, "0111110000"},  // a lone loud frame inside the hangover does not renew it
      {"0110011000", 2, 3, "0111111111"},  // the second loud frame in a row does
      {"0111000", 3, 1, "0111100"},        // onset 3 marks the two frames before it
      {"1101", 2, 0, "1100"},
      {"", 2, 20, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(text(_smooth_voiced(flags(c.raw), c.onset, c.hangover)), c.expected);
  }
}

TEST(SmoothVoiced, DefaultHangoverIs400Milliseconds) {
  std::vector<std::uint8_t> raw(30, 0);
  raw[0] = raw[1] = 1;
  const auto voiced = _smooth_voiced(raw);
  EXPECT_EQ(std::count(voiced.begin(), voiced.end(), 1), 22);
  EXPECT_TRUE(voiced[21]);
  EXPECT_FALSE(voiced[22]);
}

struct Stretch {
  std::int16_t amplitude;
  std::size_t frames;
};
struct Range {
  std::size_t first, last;  // whole frames of the input
};

TEST(TrimSilence, KeepsPadAndHangoverAroundSpeech) {
  const struct {
    const char* name;
    std::vector<Stretch> input;
    std::size_t extra_samples;  // a partial frame at the end
    double collapse_gap_s;
    std::vector<Range> kept;  // empty: no speech
  } cases[] = {
      // 3 s silence, 1 s speech, 2 s silence: 84 frames = pad + speech + hangover + pad.
      {"worked example", {{0, 150}, {LOUD, 50}, {0, 100}}, 0, 0.0, {{143, 227}}},
      {"just below threshold", {{0, 150}, {QUIET, 50}, {0, 100}}, 0, 0.0, {}},
      {"one loud frame", {{0, 100}, {LOUD, 1}, {0, 100}}, 0, 0.0, {}},
      {"two loud frames", {{0, 100}, {LOUD, 2}, {0, 100}}, 0, 0.0, {{93, 129}}},
      {"speech from the first frame", {{LOUD, 50}, {0, 250}}, 0, 0.0, {{0, 77}}},
      {"speech to the end", {{0, 50}, {LOUD, 50}}, 100, 0.0, {{43, 100}}},
      // 3 s pause: a run of 130 quiet frames after the hangover shrinks to 2 × pad.
      {"long pause collapsed", {{0, 50}, {LOUD, 50}, {0, 150}, {LOUD, 50}, {0, 50}}, 0, 1.0, {{43, 127}, {243, 327}}},
      {"1 s pause left whole", {{0, 50}, {LOUD, 50}, {0, 50}, {LOUD, 50}, {0, 50}}, 0, 1.0, {{43, 227}}},
      // The gap is below 2 × pad: a 10-frame run is not touched, nothing below 14 frames.
      {"gap below pad", {{0, 50}, {LOUD, 50}, {0, 30}, {LOUD, 50}, {0, 150}}, 0, 0.1, {{43, 207}}},
      {"gap below pad, long pause",
       {{0, 50}, {LOUD, 50}, {0, 150}, {LOUD, 50}, {0, 50}},
       0,
       0.1,
       {{43, 127}, {243, 327}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Signal signal;
    for (const auto& s : c.input) signal.frames(s.amplitude, s.frames);
    signal.level(LOUD, c.extra_samples);

    const TrimResult got = _trim_silence(signal.pcm(), 16000, 180, 150, c.collapse_gap_s);
    std::string expected;
    for (const auto& r : c.kept) expected += signal.frame_bytes(r.first, r.last);
    EXPECT_EQ(got.had_speech, !c.kept.empty());
    EXPECT_EQ(got.audio.size() / 640, expected.size() / 640);  // in frames, for a readable failure
    EXPECT_TRUE(got.audio == expected);

    const PcmBuffer input = PcmBuffer::from_bytes(signal.pcm(), 16000);
    const TrimmedPcm view = _trim_silence(input.pcm(), 180, 150, c.collapse_gap_s);
    EXPECT_EQ(view.had_speech, !c.kept.empty());
    EXPECT_TRUE(view.audio.pcm().bytes() == expected);
    EXPECT_EQ(view.audio.pcm().rate, 16000);
    // Only shortened pauses need a buffer of their own; otherwise the result lies in the input.
    EXPECT_EQ(view.audio.owns(), c.collapse_gap_s > 0 && !c.kept.empty());
  }
}

// Without pauses to shorten only the ends of a recording are looked at; the whole smoothing,
// which shortening needs, must find the same ends.
TEST(TrimSilence, EndsAgreeWithTheWholeSmoothing) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    test::Signal signal;
    std::string pattern;
    const unsigned loud_percent = rng() % 100;
    for (std::size_t f = 0, frames = 1 + rng() % 80; f < frames; ++f) {
      const bool loud = rng() % 100 < loud_percent;
      signal.frames(loud ? LOUD : QUIET, 1);
      pattern += loud ? '1' : '0';
    }
    SCOPED_TRACE(pattern);
    const PcmBuffer input = PcmBuffer::from_bytes(signal.pcm(), 16000);
    const TrimmedPcm ends = _trim_silence(input.pcm());
    const TrimmedPcm whole = _trim_silence(input.pcm(), 180, 150, 1e9);  // a gap no pause reaches
    EXPECT_EQ(ends.had_speech, whole.had_speech);
    EXPECT_TRUE(ends.audio.pcm().bytes() == whole.audio.pcm().bytes());
  }
}

TEST(TrimSilence, EmptyAndShorterThanAFrame) {
  EXPECT_EQ(_trim_silence("", 16000).had_speech, false);
  EXPECT_EQ(_trim_silence("", 16000).audio, "");
  // 10 ms of silence: too short to judge, so it is sent as it is.
  const std::string short_pcm = test::Signal().level(0, 160).pcm();
  const TrimResult got = _trim_silence(short_pcm, 16000);
  EXPECT_TRUE(got.had_speech);
  EXPECT_EQ(got.audio, short_pcm);
}

TEST(TrimSilence, FrameAndPadFollowTheRate) {
  // 48000 Hz: frames of 960 samples, pad 7 frames; the example scales exactly.
  test::Signal signal(48000);
  signal.frames(0, 150).frames(LOUD, 50).frames(0, 100);
  const TrimResult got = _trim_silence(signal.pcm(), 48000);
  EXPECT_EQ(got.audio.size(), 84u * 960 * 2);
}

TEST(TrimSilenceWav, TrimsWithTheSettingsAndKeepsTheRate) {
  test::Signal signal;
  signal.frames(0, 150).frames(LOUD, 50).frames(0, 100);
  Config cfg;
  const TrimResult got = _trim_silence_wav(signal.wav(), cfg);
  ASSERT_TRUE(got.had_speech);
  const WavView out = parse_wav(got.audio);
  EXPECT_EQ(out.info.rate, 16000);
  EXPECT_EQ(out.info.frames, 84u * 320);

  Config strict(Json{{"vad_threshold", 181}});
  EXPECT_FALSE(_trim_silence_wav(signal.wav(), strict).had_speech);
  Config collapse(Json{{"vad_pad_ms", 40}, {"vad_collapse_gap_s", 0.5}});
  // pad of 2 frames: 2 + 50 + 20 + 2
  EXPECT_EQ(parse_wav(_trim_silence_wav(signal.wav(), collapse).audio).info.frames, 74u * 320);
}

TEST(TrimSilenceWav, PassesThroughWhatItCannotJudge) {
  const std::string silence = test::Signal().seconds(0, 2.0).wav();
  const std::string stereo = write_wav(std::string(64000, '\0'), 16000, 2, 2);
  const std::string eight_bit = write_wav(std::string(32000, '\0'), 16000, 1, 1);
  const std::string zero_rate = write_wav(std::string(32000, '\0'), 0);
  const struct {
    const char* name;
    std::string wav;
    bool vad_enabled;
  } cases[] = {
      {"vad off, pure silence", silence, false},
      {"not a wav", "definitely not a wav file", true},
      {"truncated header", silence.substr(0, 30), true},
      {"stereo", stereo, true},
      {"8-bit", eight_bit, true},
      {"zero rate", zero_rate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg(Json{{"vad_enabled", c.vad_enabled}});
    const TrimResult got = _trim_silence_wav(c.wav, cfg);
    EXPECT_TRUE(got.had_speech);
    EXPECT_EQ(got.audio, c.wav);
  }
}

TEST(TrimSilencePcm, PassesOnWhatItMustNotJudge) {
  const std::string silence = test::Signal().seconds(0, 2.0).pcm();
  const struct {
    const char* name;
    int rate;
    bool vad_enabled;
  } cases[] = {{"vad off", 16000, false}, {"zero rate", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PcmBuffer input = PcmBuffer::from_bytes(silence, c.rate);
    Config cfg(Json{{"vad_enabled", c.vad_enabled}});
    const TrimmedPcm got = _trim_silence_pcm(input.pcm(), cfg);
    EXPECT_TRUE(got.had_speech);
    EXPECT_EQ(got.audio.pcm().bytes().data(), silence.data());
    EXPECT_EQ(got.audio.pcm().size(), silence.size() / 2);
  }
}

TEST(TrimSilenceWav, EmptyRecordingHasNoSpeech) {
  Config cfg;
  const TrimResult got = _trim_silence_wav(write_wav("", 16000), cfg);
  EXPECT_FALSE(got.had_speech);
  EXPECT_EQ(got.audio, "");
}

TEST(TrimSilencePcm, HandEditedHugeSettingsAreHeldAtTheirLimits) {
  const std::string audio = test::Signal().seconds(0, 0.5).seconds(8000, 0.5).seconds(0, 0.5).pcm();
  const PcmBuffer input = PcmBuffer::from_bytes(audio, 16000);
  const std::size_t whole = audio.size() / 2;
  const struct {
    const char* name;
    Json settings;
    bool speech;
    bool keeps_whole;
  } cases[] = {
      // 2^32 + 100 once wrapped around to a threshold of 100.
      {"threshold beyond int", Json{{"vad_threshold", 4294967396LL}}, false, false},
      // 2^31 + 5 once wrapped around to a negative padding, which cut into the speech's edges.
      {"pad beyond int", Json{{"vad_pad_ms", 2147483653LL}}, true, true},
      {"collapse gap beyond any length", Json{{"vad_collapse_gap_s", 1e300}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg(c.settings);
    const TrimmedPcm got = _trim_silence_pcm(input.pcm(), cfg);
    EXPECT_EQ(got.had_speech, c.speech);
    EXPECT_LE(got.audio.pcm().size(), whole);
    if (c.keeps_whole) {
      EXPECT_EQ(got.audio.pcm().size(), whole);
    }
  }
}

}  // namespace
}  // namespace dorlix
