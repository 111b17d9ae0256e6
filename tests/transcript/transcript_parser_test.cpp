/*
 * Feeds Markdown strings to parse_transcript_md and compares the title, utterances, notes and
 * summary it returns. Several tests are tables in which a row stands for one document and can be
 * read on its own. kFinished is the shared document: one test checks its parts, another reads it
 * again with CRLF line ends and expects the same result. The last test sends damaged bytes and
 * asks for the lines that survive, without an exception.
 */
#include "transcript/transcript_parser.h"

#include <gtest/gtest.h>

#include <QString>

#include <string>
#include <vector>

using dorlix::parse_transcript_md;
using dorlix::ParsedTranscript;
using dorlix::TranscriptLine;

namespace {

// Expects bare LF line ends, as kFinished has: an existing CRLF would come out as CR CR LF.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// A finished transcript: rewritten lines, notes, and a summary with headings of its own.
const std::string kFinished =
    "# Зустріч 2025-03-14_09-05\n\n"
    "_(транскрипт переоброблено після зустрічі для якості; live-версію збережено в meeting_*.draft.md)_\n\n"
    "**Я** *[00:03]*: Почнімо.\n\n"
    "**Співрозмовник 2** *[07:42]*: Так.\n\n"
    "\n---\n\n## Особисті нотатки\n\nПередзвонити у вівторок.\n- не забути ціни\n"
    "\n---\n\n## Summary (AI)\n\n## Суть\nДомовились про пілот.\n\n## Action items\n- надіслати договір\n";

}  // namespace

// Each line is the whole document, with no header before it and no newline after it. In the last
// row only the first speaker and time are markers; the bold word and the second bracketed time
// stay in the text.
TEST(TranscriptParser, LineFormsGiveSpeakerTimeAndText) {
  struct Case {
    std::string line;
    TranscriptLine expected;
  };
  const std::vector<Case> cases = {
      {"**Я** *[14:03:27]*: Добре, домовились.", {"Я", "14:03:27", "Добре, домовились."}},
      {"**Співрозмовник 2** *[07:42]*: Так.", {"Співрозмовник 2", "07:42", "Так."}},
      {"**[14:03:27] Я:** Привіт", {"Я", "14:03:27", "Привіт"}},
      {"**Я** *[14:03:27]*:", {"Я", "14:03:27", ""}},
      {"   **Зустріч** *[1:02:03]*:    текст з пробілами   \t", {"Зустріч", "1:02:03", "текст з пробілами"}},
      {"**Я** *[09:00:00]*: **жирне** і *[10:00]*: ще", {"Я", "09:00:00", "**жирне** і *[10:00]*: ще"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ParsedTranscript parsed = parse_transcript_md(c.line);
    // Stops here on any other count, since lines[0] of an empty vector must not be read.
    ASSERT_EQ(parsed.lines.size(), 1u);
    EXPECT_EQ(parsed.lines[0].speaker, c.expected.speaker);
    EXPECT_EQ(parsed.lines[0].time, c.expected.time);
    EXPECT_EQ(parsed.lines[0].text, c.expected.text);
  }
}

// Every candidate sits between a header and one good utterance. A single result with the good
// line's text shows that the candidate gave nothing and that parsing went on after it.
TEST(TranscriptParser, LinesThatAreNotUtterancesAreSkipped) {
  const std::vector<std::string> skipped = {
      "",
      "---",
      "## Суть",
      "_(транскрипт переоброблено після зустрічі для якості)_",
      "**Я** *[ранок]*: час не цифрами",
      "**Я** *[]*: порожній час",
      "**Я**: без часу",
      "**[14:03] Я** без двокрапки",
      "Я *[14:03:27]*: без зірочок",
  };
  for (const auto& line : skipped) {
    SCOPED_TRACE(line);
    const ParsedTranscript parsed = parse_transcript_md("# T\n\n" + line + "\n\n**Я** *[1:00]*: кінець\n");
    ASSERT_EQ(parsed.lines.size(), 1u);
    EXPECT_EQ(parsed.lines[0].text, "кінець");
  }
}

// The title is trimmed at both ends, needs a space after its #, and is empty when no header is
// found.
TEST(TranscriptParser, FirstHeaderIsTheTitleAndLaterOnesAreIgnored) {
  EXPECT_EQ(parse_transcript_md("  #   Зустріч 2025-03-14_09-05  \n\n# Інше\n").title, "Зустріч 2025-03-14_09-05");
  EXPECT_EQ(parse_transcript_md("**Я** *[1:00]*: без заголовка\n").title, "");
  EXPECT_EQ(parse_transcript_md("#без пробілу\n").title, "");
  // A byte-order mark from another editor must not hide the header.
  EXPECT_EQ(parse_transcript_md("\xEF\xBB\xBF# T\n").title, "T");
}

// The heading that opens a section and the rules around it are dropped, while the summary's own ##
// headings stay in its text.
TEST(TranscriptParser, NotesAndSummaryAreSeparatedFromTheBody) {
  const ParsedTranscript parsed = parse_transcript_md(kFinished);
  EXPECT_EQ(parsed.title, "Зустріч 2025-03-14_09-05");
  ASSERT_EQ(parsed.lines.size(), 2u);
  EXPECT_EQ(parsed.lines[1].speaker, "Співрозмовник 2");
  EXPECT_EQ(parsed.notes, "Передзвонити у вівторок.\n- не забути ціни");
  EXPECT_EQ(parsed.summary, "## Суть\nДомовились про пілот.\n\n## Action items\n- надіслати договір");
}

TEST(TranscriptParser, SectionsLoseSeparatorsAtTheirEdgesOnly) {
  struct Case {
    const char* what;
    std::string text;
    std::string notes;
    std::string summary;
  };
  // At the edges a line such as - - - or ——— is a separator and goes, but a lone - is an empty
  // list item and stays. Once the summary has begun, a notes heading is plain text. A section
  // heading on the very first line opens nothing.
  const std::vector<Case> cases = {
      {"summary starting with a list item", "# T\n\n## Summary (AI)\n\n- перший пункт\n- другий\n", "",
       "- перший пункт\n- другий"},
      {"notes written as a list, then a rule and the summary",
       "# T\n\n---\n\n## Особисті нотатки\n\n- пункт один\n- пункт **два**\n\n---\n\n## Summary (AI)\n\n1. Суть\n",
       "- пункт один\n- пункт **два**", "1. Суть"},
      {"dashes inside a line stay", "# T\n\n## Summary (AI)\n— – -текст- – —\n", "", "— – -текст- – —"},
      {"rules of every dash at the edges go", "# T\n\n## Summary (AI)\n - - - \n\n– – –\nтекст\n———\n\n", "", "текст"},
      {"a rule inside stays, an empty item at the end too", "# T\n\n## Особисті нотатки\nа\n\n---\nб\n-\n",
       "а\n\n---\nб\n-", ""},
      {"a section of rules only is empty", "# T\n\n## Особисті нотатки\n---\n\n—————\n", "", ""},
      {"summary without notes keeps a notes-like heading", "# T\n\n## Summary (AI)\nА\n## Особисті нотатки\nБ\n", "",
       "А\n## Особисті нотатки\nБ"},
      {"notes without summary", "# T\n\n---\n\n## Особисті нотатки\n\nнотатка\n", "нотатка", ""},
      {"heading on the very first line is not a section", "## Summary (AI)\nтекст\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedTranscript parsed = parse_transcript_md(c.text);
    EXPECT_EQ(parsed.notes, c.notes);
    EXPECT_EQ(parsed.summary, c.summary);
  }
}

// Title and utterances must match exactly. Notes and summary may keep carriage returns between
// their lines, so these are removed before comparing.
TEST(TranscriptParser, CrLfReadsLikeLf) {
  const ParsedTranscript lf = parse_transcript_md(kFinished);
  const ParsedTranscript crlf = parse_transcript_md(with_crlf(kFinished));
  EXPECT_EQ(crlf.title, lf.title);
  ASSERT_EQ(crlf.lines.size(), lf.lines.size());
  for (std::size_t i = 0; i < lf.lines.size(); ++i) {
    EXPECT_EQ(crlf.lines[i].speaker, lf.lines[i].speaker);
    EXPECT_EQ(crlf.lines[i].time, lf.lines[i].time);
    EXPECT_EQ(crlf.lines[i].text, lf.lines[i].text);
  }
  EXPECT_EQ(without_cr(crlf.notes), lf.notes);
  EXPECT_EQ(without_cr(crlf.summary), lf.summary);
  // No section may end in a stray carriage return.
  EXPECT_NE(crlf.notes.back(), '\r');
  EXPECT_NE(crlf.summary.back(), '\r');
}

TEST(TranscriptParser, DamagedInputYieldsWhatCanBeRead) {
  // All 256 byte values, line feed and carriage return among them, so the block also breaks into
  // several lines.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> texts;
  };
  // The NUL row states its length, 24 bytes, because a string built from the bare literal would
  // end at the first NUL. In the invalid UTF-8 row FF and C3 each become one replacement
  // character, EF BF BD.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"byte-order mark", "\xEF\xBB\xBF# T\n**Я** *[1:00]*: а\n", {"а"}},
      {"invalid UTF-8 inside a line", "# T\n**Я** *[1:00]*: a\xFF\xC3z\n", {"a\xEF\xBF\xBD\xEF\xBF\xBDz"}},
      {"binary between lines", "**Я** *[1:00]*: до\n" + binary + "\n**Я** *[1:01]*: після\n", {"до", "після"}},
      {"NUL bytes", std::string("**Я** *[1:00]*: a\0b\n\0\0\0", 24), {std::string("a\0b", 3)}},
      {"truncated mid-line", "# T\n\n**Я** *[1:00]*: ціле\n\n**Зуст", {"ціле"}},
      {"truncated mid-character", "# T\n\n**Я** *[1:00]*: ці\xD0", {"ці\xEF\xBF\xBD"}},
      {"only markers", "\n## Summary (AI)\n## Особисті нотатки\n\r\r\n**\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedTranscript parsed;
    ASSERT_NO_THROW(parsed = parse_transcript_md(c.text));
    std::vector<std::string> texts;
    for (const auto& line : parsed.lines) texts.push_back(line.text);
    EXPECT_EQ(texts, c.texts);
  }
  // Whatever came in, what goes out is valid UTF-8 for the exports and the window.
  const ParsedTranscript parsed = parse_transcript_md("# \xC0\xAF\xFE\n" + binary);
  // fromUtf8 puts replacement characters in place of invalid bytes, so the round trip returns the
  // same string only if the title was already valid.
  EXPECT_TRUE(QString::fromUtf8(parsed.title).toUtf8().toStdString() == parsed.title);
}
