// What the meeting window says while the microphone is away and when it is back.
#include "session_fixture.h"

#include <gmock/gmock.h>

namespace dorlix {
namespace {

using ::testing::ElementsAre;

using MicStatusTest = test::SessionTest;

// Four notices go through one meeting, and the test compares what the status shows with what the
// lines say.
TEST_F(MicStatusTest, StatusNeverClaimsTheMicrophoneWhileItIsAway) {
  MeetingSession& s = make();
  s.start();
  // The clock moves once, before the first notice, so every line below carries start + 4 s
  // whatever its kind.
  clock = start_time() + 4;
  mic_notices.lost("Мікрофон недоступний — пробую під'єднати знову…");
  // A device switch while the microphone is away must not bring the claim back.
  on_device_change("Навушники");
  mic_notices.back("Мікрофон знову пише. Його не було 6 с — сказане за цей час не записалося.");
  mic_notices.warning("На диску лишилося 400 МБ — запис зустрічі йде, доки є місце.");
  s.stop();

  // Start, loss, device switch and return give one status each. The disk warning adds a line
  // further down but no status, so it cannot overwrite what is being recorded.
  EXPECT_THAT(
      seen_statuses(),
      ElementsAre("Пишу мікрофон + систему (Динаміки)", "Пишу тільки систему (Динаміки) — мікрофон недоступний",
                  "Пишу тільки систему (Навушники) — мікрофон недоступний", "Пишу мікрофон + систему (Навушники)"));
  std::vector<std::string> ai;
  for (const test::Line& line : seen_lines()) {
    EXPECT_EQ(line.role, "AI");
    EXPECT_EQ(line.ts, hms(start_time() + 4));
    ai.push_back(line.text);
  }
  EXPECT_THAT(
      ai, ElementsAre("Мікрофон недоступний — пробую під'єднати знову…", "Пристрій виводу змінився — пишу «Навушники».",
                      "Мікрофон знову пише. Його не було 6 с — сказане за цей час не записалося.",
                      "На диску лишилося 400 МБ — запис зустрічі йде, доки є місце."));
  // Only the heading is in the file: none of the notices may reach the transcript.
  EXPECT_EQ(transcript(), "# Зустріч 2025-03-14_09-05\n\n") << "notes for the window, not the file";
}

TEST_F(MicStatusTest, WithoutSystemAudioTheStatusSaysNothingIsRecorded) {
  // Set before start(), so the meeting has the microphone alone. Losing it leaves nothing to
  // claim, and the status takes the wording of the loss notice; the return restores the first
  // status.
  system_error = "немає монітора виводу";
  MeetingSession& s = make();
  s.start();
  mic_notices.lost("Мікрофон недоступний — пробую під'єднати знову…");
  mic_notices.back("Мікрофон знову пише. Його не було 2 с — сказане за цей час не записалося.");
  s.stop();
  EXPECT_THAT(seen_statuses(), ElementsAre("Пишу тільки мікрофон (системний звук недоступний)",
                                           "Мікрофон недоступний — пробую під'єднати знову…",
                                           "Пишу тільки мікрофон (системний звук недоступний)"));
}

}  // namespace
}  // namespace dorlix
