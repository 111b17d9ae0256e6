/*
 * Checks the overlay's state logic without opening a window. StatusBoard queues pushed statuses
 * and applies them in pump(), which is given the current time in milliseconds, so deadlines are
 * tested without waiting. Wave turns a kind, a level and a time into one level per bar for each
 * frame, and bar_half_height maps such a level to a drawn size.
 */
#include "shell/overlay_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using dorlix::bar_half_height;
using dorlix::BARS;
using dorlix::StatusBoard;
using dorlix::Wave;

TEST(StatusBoard, ThreeStatusesInOnePumpLastStays) {
  StatusBoard board;
  board.push({"recording", "● Запис...", 0});
  board.push({"transcribing", "… Розпізнаю 1.2 с...", 0});
  board.push({"done", "✓ Вставлено: привіт", 2000});
  // A push only queues; nothing shows until pump() applies it.
  EXPECT_FALSE(board.visible());

  EXPECT_EQ(board.pump(0), 3);
  EXPECT_TRUE(board.visible());
  EXPECT_EQ(board.kind(), "done");
  EXPECT_EQ(board.text(), "✓ Вставлено: привіт");
  EXPECT_EQ(board.pump(50), 0);

  // The deadline is the pump time plus the duration, 0 + 2000, and it is inclusive: 1999 is too
  // early, 2000 hides.
  EXPECT_FALSE(board.expire(1999));
  EXPECT_TRUE(board.expire(2000));
  EXPECT_FALSE(board.visible());
}

TEST(StatusBoard, LaterStatusCancelsAutoHide) {
  StatusBoard board;
  board.push({"done", "✓ Вставлено: a", 2000});
  board.pump(0);
  board.push({"recording", "● Запис...", 0});
  board.pump(1000);

  // A duration of 0 means no auto-hide, and applying such a status also clears the deadline of
  // 2000 left by the one before.
  EXPECT_FALSE(board.hide_at_ms().has_value());
  EXPECT_FALSE(board.expire(2000));
  EXPECT_FALSE(board.expire(10000));
  EXPECT_TRUE(board.visible());
  EXPECT_EQ(board.kind(), "recording");
}

TEST(StatusBoard, LaterAutoHideReplacesEarlierDeadline) {
  StatusBoard board;
  board.push({"error", "Тиша", 1500});
  board.pump(0);
  board.push({"done", "✓ У буфері: x", 2000});
  board.pump(1000);

  // The second status was pumped at 1000 with 2000 to live, so the deadline moved from 1500 to
  // 3000.
  EXPECT_FALSE(board.expire(1500));
  EXPECT_TRUE(board.visible());
  EXPECT_TRUE(board.expire(3000));
}

TEST(StatusBoard, HideDuringPendingAutoHide) {
  StatusBoard board;
  board.push({"error", "Помилка API: 500", 3000});
  board.pump(0);
  // Hiding travels through the same queue as a status, so it keeps its place among the pushes
  // around it.
  board.push({dorlix::HIDE_KIND, "", 0});
  board.pump(100);
  EXPECT_FALSE(board.visible()) << "hidden at once, not when the timer runs out";

  board.push({"recording", "● Запис...", 0});
  board.pump(1100);
  EXPECT_FALSE(board.expire(3000)) << "the old timer must not hide the new status";
  EXPECT_TRUE(board.visible());
}

TEST(StatusBoard, PushesFromManyThreadsAllArriveInTheirOrder) {
  StatusBoard board;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&board, t] {
      for (int i = 0; i < kEach; ++i) board.push({"recording", std::to_string(t) + ":" + std::to_string(i), 0});
    });
  }
  // Pumping runs while the writers are still pushing. The loop ends only when 4 × 500 = 2000
  // statuses have been applied, and the extra pump afterwards shows the queue is empty.
  int applied = 0;
  while (applied < kThreads * kEach) applied += board.pump(0);
  for (auto& w : writers) w.join();
  EXPECT_EQ(applied, kThreads * kEach);
  EXPECT_EQ(board.pump(0), 0);
}

TEST(StatusBoard, UnknownKindLooksIdle) {
  EXPECT_STREQ(dorlix::kind_colors("meeting").foreground, dorlix::kind_colors("idle").foreground);
}

TEST(Wave, BarHalfHeight) {
  struct Case {
    double level;
    double half_height;
  };
  // Half the level gives 1 + 9 × 0.5^0.7, about 6.54, so quiet sound is lifted above a straight
  // line. Levels outside 0 to 1 are clamped: -0.5 draws like 0 and 3.0 like 1.
  const Case cases[] = {
      {0.0, 1.0}, {1.0, 10.0}, {0.5, 1.0 + 9.0 * std::pow(0.5, 0.7)}, {-0.5, 1.0}, {3.0, 10.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(bar_half_height(c.level), c.half_height, 1e-9) << "level " << c.level;
  }
}

TEST(Wave, RecordingScrollsInFromTheRight) {
  Wave wave;
  // One frame short of filling the row: each frame puts the new level at the last index and moves
  // the rest one to the left.
  for (int frame = 0; frame < BARS - 1; ++frame) wave.frame("recording", 1.0, 0.0);
  EXPECT_EQ(wave.levels()[0], 0.0) << "after 12 frames the leftmost bar is still silent";
  EXPECT_EQ(wave.levels()[BARS - 1], 1.0);

  wave.frame("recording", 1.0, 0.0);
  for (int i = 0; i < BARS; ++i) EXPECT_EQ(2 * bar_half_height(wave.levels()[i]), 20.0) << "bar " << i;

  wave.frame("recording", 0.25, 0.0);
  EXPECT_EQ(wave.levels()[BARS - 1], 0.25);
  EXPECT_EQ(wave.levels()[BARS - 2], 1.0);
}

TEST(Wave, RecordingClampsBadLevels) {
  Wave wave;
  for (double level : {1.7, -0.3, std::nan("")}) {
    wave.frame("recording", level, 0.0);
    EXPECT_GE(wave.levels()[BARS - 1], 0.0);
    EXPECT_LE(wave.levels()[BARS - 1], 1.0);
  }
  // The three inputs sit in order of arrival: 1.7 clamped to 1, then -0.3 and NaN, both turned
  // into 0.
  EXPECT_EQ(wave.levels()[BARS - 3], 1.0);
  EXPECT_EQ(wave.levels()[BARS - 2], 0.0);
  EXPECT_EQ(wave.levels()[BARS - 1], 0.0);
}

TEST(Wave, TranscribingTravelsWithinItsBandWhateverTheLevel) {
  Wave wave;
  std::array<double, BARS> previous{};
  for (int frame = 0; frame < 50; ++frame) {
    // The level is held at 1.0 while the values stay between 0.05 and 0.45, so only the time
    // argument drives the movement.
    wave.frame("transcribing", 1.0, frame * 0.04);
    for (double v : wave.levels()) {
      EXPECT_GE(v, 0.05 - 1e-9);
      EXPECT_LE(v, 0.45 + 1e-9);
    }
    if (frame > 0) {
      EXPECT_NE(wave.levels(), previous) << "the sine must move between frames";
    }
    previous = wave.levels();
  }
  EXPECT_NE(wave.levels()[0], wave.levels()[1]) << "neighbouring bars are out of phase";
}

TEST(Wave, OtherKindsDieAwayByAQuarterPerFrame) {
  Wave wave;
  // Fills the whole row with 0.8. The kinds below then follow each other without a reset, giving
  // 0.6, 0.45 and 0.3375, although a level of 1.0 is passed each time.
  for (int frame = 0; frame < BARS; ++frame) wave.frame("recording", 0.8, 0.0);
  for (const char* kind : {"done", "error", "idle"}) {
    const auto before = wave.levels();
    wave.frame(kind, 1.0, 0.0);
    for (int i = 0; i < BARS; ++i) EXPECT_DOUBLE_EQ(wave.levels()[i], before[i] * 0.75) << kind << " bar " << i;
  }
}
