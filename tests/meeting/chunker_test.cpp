#include "meeting/chunker.h"

#include "meeting/crosstalk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dorlix {
namespace {

constexpr int RATE = 16000;
constexpr int BLOCK = RATE / 10;  // 0.1 s
constexpr int LOUD = 1000;
constexpr int QUIET = 100;

// A block whose level is exactly `level` and whose sign pattern tells it from its neighbours, so a
// piece shows which blocks it was joined from.
std::vector<std::int16_t> block_at(int level, int index, int samples = BLOCK) {
  std::vector<std::int16_t> block(static_cast<std::size_t>(samples));
  for (int k = 0; k < samples; ++k) block[k] = static_cast<std::int16_t>(((index >> (k % 12)) & 1) ? level : -level);
  return block;
}

struct Segment {
  double seconds;
  int level;
};

// A chunker with the values a meeting uses, fed 0.1 s blocks; it keeps every block and piece.
struct Feeder {
  explicit Feeder(Chunker::Gate gate = {}, Chunker::OnLoud on_loud = {})
      : chunker(
            RATE, [this](std::vector<std::int16_t> piece) { pieces.push_back(std::move(piece)); }, 300.0, 0.6, 1.0, 8.0,
            std::move(gate), std::move(on_loud)) {}

  void feed(const Segment& segment) {
    const int count = static_cast<int>(segment.seconds * 10 + 0.5);
    for (int k = 0; k < count; ++k) feed_block(segment.level);
  }
  void feed_block(int level) {
    blocks.push_back(block_at(level, static_cast<int>(blocks.size())));
    chunker.feed(blocks.back());
  }
  // Blocks [first, first + count) joined.
  std::vector<std::int16_t> joined(int first, int count) const {
    std::vector<std::int16_t> out;
    for (int k = first; k < first + count; ++k) out.insert(out.end(), blocks[k].begin(), blocks[k].end());
    return out;
  }

  std::vector<std::vector<std::int16_t>> pieces;
  std::vector<std::vector<std::int16_t>> blocks;
  Chunker chunker;
};

TEST(Chunker, CutsUtterancesAtPauses) {
  struct Piece {
    int first_block, blocks;
  };
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    bool flush;
    std::vector<Piece> pieces;
  };
  std::vector<Segment> short_pauses;
  for (int k = 0; k < 20; ++k) {
    short_pauses.push_back({0.5, LOUD});
    short_pauses.push_back({0.3, QUIET});
  }
  short_pauses.push_back({0.6, QUIET});

  const std::vector<Case> cases = {
      {"short burst is dropped and forgotten",
       {{0.9, LOUD}, {0.6, QUIET}, {1.0, LOUD}, {0.6, QUIET}},
       false,
       {{15, 16}}},
      {"utterance ends with its pause", {{1.2, LOUD}, {0.6, QUIET}}, false, {{0, 18}}},
      {"ten 0.1 s blocks make a whole second", {{1.0, LOUD}, {0.6, QUIET}}, false, {{0, 16}}},
      {"quiet before speech is not kept", {{0.5, QUIET}, {1.0, LOUD}, {0.6, QUIET}}, false, {{5, 16}}},
      {"short pauses keep the voiced time", {{0.5, LOUD}, {0.5, QUIET}, {0.5, LOUD}, {0.6, QUIET}}, false, {{0, 21}}},
      {"no long pause cuts at the limit", short_pauses, false, {{0, 80}, {80, 80}}},
      {"the level of the threshold is loud", {{1.0, 300}, {0.6, 299}}, false, {{0, 16}}},
      {"below the threshold is silence", {{1.6, 299}}, true, {}},
      {"flush keeps a whole second", {{1.0, LOUD}}, true, {{0, 10}}},
      {"flush drops half a second", {{0.5, LOUD}}, true, {}},
      {"flush after a cut at the limit", {{9.0, LOUD}}, true, {{0, 80}, {80, 10}}},
      {"flush drops a short rest after a cut", {{8.5, LOUD}}, true, {{0, 80}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder feeder;
    for (const auto& segment : c.segments) feeder.feed(segment);
    if (c.flush) feeder.chunker.flush();
    ASSERT_EQ(feeder.pieces.size(), c.pieces.size());
    for (std::size_t k = 0; k < c.pieces.size(); ++k) {
      EXPECT_EQ(feeder.pieces[k], feeder.joined(c.pieces[k].first_block, c.pieces[k].blocks)) << "piece " << k;
    }
    // Whatever was cut or dropped, nothing is left behind.
    feeder.chunker.flush();
    EXPECT_EQ(feeder.pieces.size(), c.pieces.size());
  }
}

TEST(Chunker, TakesBytesWithOddEndsAndEmptyBlocks) {
  std::vector<std::vector<std::int16_t>> pieces;
  Chunker chunker(
      RATE, [&](std::vector<std::int16_t> piece) { pieces.push_back(std::move(piece)); }, 300.0, 0.6, 1.0, 8.0);
  std::vector<std::int16_t> expected;
  for (int k = 0; k < 16; ++k) {
    const auto block = block_at(k < 10 ? LOUD : QUIET, k);
    expected.insert(expected.end(), block.begin(), block.end());
    // One byte in front puts the samples at an odd address; one byte behind is half a sample.
    std::string bytes = "#";
    bytes.append(reinterpret_cast<const char*>(block.data()), block.size() * 2);
    bytes += '\x7f';
    chunker.feed(std::string_view(bytes).substr(1));
    chunker.feed(std::string_view());
    chunker.feed(std::string_view("\x01", 1));
  }
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], expected);
}

TEST(Chunker, UsesTheRateSetAfterItWasBuilt) {
  std::vector<std::vector<std::int16_t>> pieces;
  Chunker chunker(
      48000, [&](std::vector<std::int16_t> piece) { pieces.push_back(std::move(piece)); }, 300.0, 0.6, 1.0, 8.0);
  chunker.set_sample_rate(44100);
  // 1.0 s at 44100 Hz would count as 0.92 s at 48000 Hz and be dropped.
  for (int k = 0; k < 16; ++k) chunker.feed(block_at(k < 10 ? LOUD : QUIET, k, 4410));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].size(), 16u * 4410u);

  chunker.set_sample_rate(0);
  for (int k = 0; k < 16; ++k) chunker.feed(block_at(LOUD, k, 4410));
  chunker.flush();
  EXPECT_EQ(pieces.size(), 1u) << "audio without a rate is not measured";
}

TEST(Chunker, OnLoudHearsEveryLoudBlockEvenWhenGated) {
  std::vector<std::pair<float, double>> heard;
  Feeder feeder([](float) { return true; }, [&](float level, double seconds) { heard.emplace_back(level, seconds); });
  feeder.feed({0.2, LOUD});
  feeder.feed({0.1, QUIET});
  feeder.chunker.flush();
  EXPECT_TRUE(feeder.pieces.empty());
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_FLOAT_EQ(heard[0].first, LOUD);
  EXPECT_DOUBLE_EQ(heard[1].second, 0.1);
}

// The microphone speaks from 0 s to 3 s while the system channel sounds once, at 0.25 s.
TEST(Chunker, StrictGateDiscardsTheMicrophoneWhileTheSystemSounds) {
  struct Case {
    CrosstalkMode mode;
    int first_block, blocks;
  };
  // In strict mode the block at 0.3 s throws away the three before it; the first block kept again
  // comes at 1.5 s, 1.2 s after the system's.
  for (const auto& c :
       {Case{CrosstalkMode::strict, 15, 21}, Case{CrosstalkMode::off, 0, 36}, Case{CrosstalkMode::smart, 0, 36}}) {
    SCOPED_TRACE(crosstalk_mode_name(c.mode));
    auto now = std::make_shared<double>(0.0);
    Crosstalk gate(c.mode, 1.2, [now] { return *now; });
    Feeder mic([&gate](float level) { return gate.should_drop_mic(level); });
    Feeder sys({}, [&gate](float level, double) { gate.mark_system(level); });
    for (int k = 0; k < 36; ++k) {
      *now = k / 10.0;
      mic.feed_block(k < 30 ? LOUD : QUIET);
      *now = k / 10.0 + 0.05;
      sys.feed_block(k == 2 ? LOUD : QUIET);
    }
    ASSERT_EQ(mic.pieces.size(), 1u);
    EXPECT_EQ(mic.pieces[0], mic.joined(c.first_block, c.blocks));
    EXPECT_TRUE(sys.pieces.empty());
  }
}

}  // namespace
}  // namespace dorlix
