/*
 * Checks the rule that drops the microphone while the system channel sounds. The timing test
 * supplies the clock through a lambda over a shared double, so it moves time by assignment and
 * does not sleep. mark_system records the moment, should_drop_mic weighs it against the present,
 * and a change of mode alters the answer without erasing the mark.
 */
#include "meeting/crosstalk.h"

#include <gtest/gtest.h>

#include <memory>

namespace dorlix {
namespace {

TEST(Crosstalk, ModeNames) {
  for (const auto mode : {CrosstalkMode::off, CrosstalkMode::strict, CrosstalkMode::smart}) {
    EXPECT_EQ(parse_crosstalk_mode(crosstalk_mode_name(mode)), mode);
  }
  // Parsing is exact: a capital letter or a trailing space makes a name unknown.
  for (const char* name : {"loud", "", "Strict", "smart "}) EXPECT_FALSE(parse_crosstalk_mode(name)) << name;
}

TEST(Crosstalk, UnknownModeChangesNothing) {
  Crosstalk gate(CrosstalkMode::strict);
  EXPECT_FALSE(gate.set_mode("loud"));
  EXPECT_EQ(gate.mode(), CrosstalkMode::strict);
  EXPECT_TRUE(gate.set_mode("off"));
  EXPECT_EQ(gate.mode(), CrosstalkMode::off);
}

TEST(Crosstalk, StrictDropsTheMicrophoneWhileTheSystemSounds) {
  auto now = std::make_shared<double>(1000.0);
  Crosstalk gate(CrosstalkMode::strict, 1.2, [now] { return *now; });
  EXPECT_FALSE(gate.should_drop_mic(5000.0f)) << "nothing has sounded yet";

  gate.mark_system(400.0f);
  // The window excludes its end: 1001.0 still drops, 1000.0 + 1.2 no longer does.
  const double until = *now + 1.2;
  struct Case {
    double at;
    bool dropped;
  };
  for (const auto& c : {Case{1000.0, true}, Case{1001.0, true}, Case{until, false}, Case{1002.0, false}}) {
    *now = c.at;
    // However loud the microphone is: its level is not weighed.
    EXPECT_EQ(gate.should_drop_mic(30000.0f), c.dropped) << c.at;
  }

  // Other modes never drop, the mode takes effect at the next question.
  *now = 1000.0;
  gate.mark_system(400.0f);
  gate.set_mode(CrosstalkMode::smart);
  EXPECT_FALSE(gate.should_drop_mic(0.0f));
  gate.set_mode(CrosstalkMode::off);
  EXPECT_FALSE(gate.should_drop_mic(0.0f));
  gate.set_mode(CrosstalkMode::strict);
  EXPECT_TRUE(gate.should_drop_mic(0.0f));
}

}  // namespace
}  // namespace dorlix
