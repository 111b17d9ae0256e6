/*
 * Exercises the live transcript on a bare QTextDocument, without a window, and then the small
 * functions behind the meeting menus, timer, pulse and read-only keys. Partial lines come and go
 * by role while final lines are appended, and after each step the whole plain text is compared, so
 * a line that lands in the wrong place or leaves a stray line break is caught.
 */
#include "meeting_ui/live_transcript.h"
#include "meeting_ui/meeting_menus.h"

#include <gtest/gtest.h>

#include <QTextDocument>

namespace dorlix {
namespace {

std::string text_of(const QTextDocument& doc) { return doc.toPlainText().toStdString(); }

// Gives the first occurrence only, or -1 when there is none. Each block end is one character in
// the plain text, so the index also serves as a document position.
int position_of(const QTextDocument& doc, const QString& needle) {
  return static_cast<int>(doc.toPlainText().indexOf(needle));
}

TEST(LiveTranscript, LiveLinesKeepTheirOwnTextWhileLinesArriveAround) {
  QTextDocument doc;
  LiveTranscript live(&doc);
  live.put_partial("Я", "пр");
  live.put_partial("Зустріч", "як");
  EXPECT_EQ(text_of(doc), "Я: пр\nЗустріч: як\n");

  // A final line of one role takes only its own live line and lands after the other's.
  live.add_line("Я", "10:00:01", "привіт");
  EXPECT_EQ(text_of(doc), "Зустріч: як\n[10:00:01] Я: привіт\n\n");
  // This role still has a live line, so it is rewritten where it stands. The other role lost its
  // own to the final line, so its next partial opens a new one at the end.
  live.put_partial("Зустріч", "як справи");
  live.put_partial("Я", "ще");
  EXPECT_EQ(text_of(doc), "Зустріч: як справи\n[10:00:01] Я: привіт\n\nЯ: ще\n");
  EXPECT_EQ(live.live_marks(), (std::set<std::string>{"Я", "Зустріч"}));

  // A live line carries the common style and one named after its role, which tells it apart from
  // other live lines.
  EXPECT_EQ(live.styles_at(position_of(doc, "справи")), (std::set<std::string>{"partial", "live_Зустріч"}));
  EXPECT_EQ(live.styles_at(position_of(doc, "[10")), (std::set<std::string>{"meta"}));
  EXPECT_EQ(live.styles_at(position_of(doc, "Я: привіт")), (std::set<std::string>{"role_Я"}));
  EXPECT_TRUE(live.styles_at(position_of(doc, "привіт")).empty());
  EXPECT_EQ(live.styles_at(position_of(doc, "Я: ще")), (std::set<std::string>{"partial", "live_Я"}));

  live.add_line("Зустріч", "10:00:02", "добре");
  EXPECT_EQ(text_of(doc), "[10:00:01] Я: привіт\n\nЯ: ще\n[10:00:02] Зустріч: добре\n\n");
  live.drop_partials();
  EXPECT_EQ(text_of(doc), "[10:00:01] Я: привіт\n\n[10:00:02] Зустріч: добре\n\n");
  EXPECT_TRUE(live.live_marks().empty());
}

TEST(LiveTranscript, TextsShowLiterally) {
  QTextDocument doc;
  LiveTranscript live(&doc);
  live.add_line("<b>Я</b>", "10:00:00", "a\x01<i>x</i>&amp;");
  // A live line has to stay one line, so the line feed and the carriage return each become a
  // space.
  live.put_partial("Зустріч", "два\nрядки\r");
  // These bytes are not valid UTF-8; each one shows as a replacement character instead of spoiling
  // the line.
  live.add_line("Я", "10:00:01", "\xff\xfe");
  EXPECT_EQ(text_of(doc),
            "[10:00:00] <b>Я</b>: a\x01<i>x</i>&amp;\n\nЗустріч: два рядки \n[10:00:01] Я: \uFFFD\uFFFD\n\n");
  live.remove_live("Зустріч");
  EXPECT_EQ(text_of(doc), "[10:00:00] <b>Я</b>: a\x01<i>x</i>&amp;\n\n[10:00:01] Я: \uFFFD\uFFFD\n\n");
}

TEST(LiveTranscript, RoleColoursAndSpeakerRotation) {
  QTextDocument doc;
  LiveTranscript live(&doc);
  EXPECT_EQ(live.role_color("Я"), "#3ddc97");
  EXPECT_EQ(live.role_color("Зустріч"), "#7fb2ff");
  EXPECT_EQ(live.role_color("AI"), "#c9a6ff");
  // Six colours are handed out in turn, so the seventh speaker gets the first one again.
  const char* expected[] = {"#7fb2ff", "#f2a65a", "#c9a6ff", "#ff8fa3", "#6ee7d8", "#e8d16a", "#7fb2ff"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(live.role_color("Співрозмовник " + std::to_string(i + 1)), expected[i]) << i;
  }
  EXPECT_EQ(live.role_color("Співрозмовник 1"), "#7fb2ff");  // kept, not handed out again
  // Only new speakers are counted: neither the three fixed roles nor the repeated lookup raises
  // the number.
  EXPECT_EQ(live.speaker_seq(), 7);
}

TEST(MeetingMenus, CodesLabelsTimerAndKeys) {
  EXPECT_EQ(code_for_label(LANG_OPTIONS, "Auto (Whisper вгадує)", "auto"), "auto");
  EXPECT_EQ(code_for_label(LANG_OPTIONS, "🌐 Мікс мов (ru/en/de…)", "auto"), "multi");
  // An unknown label gives the fallback code, and an unknown code below gives the label of the
  // fallback.
  EXPECT_EQ(code_for_label(LANG_OPTIONS, "Klingon", "auto"), "auto");
  EXPECT_EQ(label_for_code(LANG_OPTIONS, "de", "uk"), "🇺🇦 Українська");
  EXPECT_EQ(label_for_code(CROSSTALK_OPTIONS, "loud", "smart"), "Smart");
  EXPECT_EQ(code_for_label(CROSSTALK_OPTIONS, "Strict", "smart"), "strict");

  // Minutes do not roll over into hours: 75 * 60 + 3 seconds reads 75:03.
  const std::pair<long long, const char*> times[] = {{0, "0:00"}, {59, "0:59"}, {60, "1:00"}, {75 * 60 + 3, "75:03"}};
  for (const auto& [s, text] : times) EXPECT_EQ(timer_text(s), text);
  EXPECT_EQ(pulse_color(4), "danger");
  EXPECT_EQ(pulse_color(5), "#7a2b2e");

  // Copying, selecting, moving and bare modifier keys pass; whatever would change the text does
  // not. C passes with Ctrl but not alone, where it would type a letter.
  const struct {
    int key;
    Qt::KeyboardModifiers mods;
    bool passes;
  } keys[] = {{Qt::Key_C, Qt::ControlModifier, true},      {Qt::Key_A, Qt::ControlModifier, true},
              {Qt::Key_Insert, Qt::ControlModifier, true}, {Qt::Key_V, Qt::ControlModifier, false},
              {Qt::Key_C, Qt::NoModifier, false},          {Qt::Key_Left, Qt::NoModifier, true},
              {Qt::Key_PageDown, Qt::NoModifier, true},    {Qt::Key_Shift, Qt::ShiftModifier, true},
              {Qt::Key_Backspace, Qt::NoModifier, false},  {Qt::Key_Return, Qt::NoModifier, false},
              {Qt::Key_Delete, Qt::NoModifier, false}};
  for (const auto& k : keys) EXPECT_EQ(read_only_key_passes(k.key, k.mods), k.passes) << k.key;
}

}  // namespace
}  // namespace dorlix
