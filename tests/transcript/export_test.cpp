/*
 * Exports a small Markdown transcript with export_transcript as md, json or docx and checks what
 * lands in a temporary folder. The md and json results are compared with exact strings; a docx is
 * read back by outside tools, with a Python script printing its paragraphs as JSON. The ExportTest
 * cases share a source path whose file the fixture writes anew for each test, and the docx tests
 * put their own text there before exporting. Those tests skip themselves when a tool they need is
 * absent.
 */
#include "core/errors.h"
#include "core/json.h"
#include "core/paths.h"
#include "support/temp_dir.h"
#include "transcript/docx_writer.h"
#include "transcript/export.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dorlix {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Holds one of each part an export has to tell apart: title, remark, spoken lines, notes and
// summary. The remark in brackets belongs to none of the fields that the JSON test expects. The
// summary has a heading of its own, which must not end the section.
const std::string kSource =
    "# Зустріч 2025-03-14_09-05\n\n"
    "_(транскрипт переоброблено після зустрічі для якості; live-версію збережено в meeting_*.draft.md)_\n\n"
    "**Я** *[00:03]*: Почнімо.\n\n"
    "**Співрозмовник 2** *[1:07:42]*: Так.\n\n"
    "\n---\n\n## Особисті нотатки\n\nПередзвонити у вівторок.\n- не забути ціни\n"
    "\n---\n\n## Summary (AI)\n\n## Суть\nДомовились про пілот.\n";

// Output of a command, and whether it exited with 0.
std::pair<std::string, bool> run(const std::string& command) {
  std::string out;
  // popen goes through the shell, which lets "2>&1" join the error output to the rest, so a failed
  // check can print the tool's own message.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  // A pipe that cannot be opened counts as a failed command with no output.
  if (!pipe) return {"", false};
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  // pclose waits for the command and returns its wait status, which is 0 only after a normal exit
  // with code 0.
  return {out, ::pclose(pipe) == 0};
}

class ExportTest : public ::testing::Test {
 protected:
  // The members below are already set up when this body runs, so source is a valid path here.
  ExportTest() { write_file(source, kSource); }
  void expect_error(const fs::path& src, const std::string& fmt, const fs::path& out, const std::string& prefix) {
    try {
      export_transcript(src, fmt, out);
      // Reached only if the export did not throw. An exception other than UserError is not caught
      // here and fails the test by itself.
      ADD_FAILURE() << "no error for " << fmt << " " << out;
    } catch (const UserError& e) {
      // rfind with position 0 can match only at the start, which makes this a "begins with" test;
      // the rest of the message may vary.
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }

  // Must stay above source, whose initial value is built from it: members are initialised in the
  // order of declaration.
  TempDir dir;
  fs::path source = dir / "meeting_2025-03-14_09-05.md";
};

TEST_F(ExportTest, MarkdownIsTheFileItself) {
  export_transcript(source, "md", dir / "copy.md");
  EXPECT_EQ(read_file(dir / "copy.md"), kSource);
}

TEST_F(ExportTest, JsonKeepsKeyOrderAndText) {
  export_transcript(source, "json", dir / "out.json");
  // The std::string in front makes each + join strings. APP_VERSION is put in rather than a fixed
  // number, so a new version does not break the test.
  const std::string expected = std::string("{\n") +
                               "  \"app\": \"dorlix\",\n"
                               "  \"app_version\": \"" +
                               APP_VERSION +
                               "\",\n"
                               "  \"title\": \"Зустріч 2025-03-14_09-05\",\n"
                               "  \"sentences\": [\n"
                               "    {\n"
                               "      \"speaker_name\": \"Я\",\n"
                               "      \"startTime\": \"00:03\",\n"
                               "      \"text\": \"Почнімо.\"\n"
                               "    },\n"
                               "    {\n"
                               "      \"speaker_name\": \"Співрозмовник 2\",\n"
                               "      \"startTime\": \"1:07:42\",\n"
                               "      \"text\": \"Так.\"\n"
                               "    }\n"
                               "  ],\n"
                               "  \"summary\": \"## Суть\\nДомовились про пілот.\",\n"
                               "  \"notes\": \"Передзвонити у вівторок.\\n- не забути ціни\"\n"
                               "}";
  // The comparison is of raw text, not parsed JSON, so key order, indentation and the missing line
  // end after the last brace all count.
  EXPECT_EQ(read_file(dir / "out.json"), expected);
}

TEST_F(ExportTest, FailuresLeaveNoFileBehind) {
  expect_error(source, "pdf", dir / "out.pdf", "невідомий формат: pdf");
  expect_error(dir / "missing.md", "json", dir / "out.json", "не вдалося прочитати транскрипт: ");
  // The export does not create the target's folder.
  expect_error(source, "docx", dir / "no-such-folder" / "out.docx", "не вдалося записати файл: ");
  // A folder with the target's name cannot be replaced by a file, so the write has to fail and
  // leave the folder in place.
  fs::create_directory(dir / "taken.md");
  expect_error(source, "md", dir / "taken.md", "не вдалося записати файл: ");
  EXPECT_TRUE(fs::is_directory(dir / "taken.md"));
  // Only the source and the folder in the target's way are left: no temporary file either.
  std::size_t entries = 0;
  // The entries are only counted, hence the unused variable. The count covers all four failed
  // exports above.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(DocxText, EscapesAndDropsWhatXmlForbids) {
  // Markup characters are escaped, control characters dropped except the tab, and a byte that is
  // not UTF-8 becomes U+FFFD. In these literals a \x escape takes in every hex digit after it, so
  // the character that follows must not be 0-9 or a-f.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a & b <c> \"d\" 'e'", "a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;"},
      {"x\x01y\x0bz\x1f\tq", "xyz\tq"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF!", "!"},  // U+FFFE, U+FFFF
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"  👋🏽 привіт", "  👋🏽 привіт"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_text(c.in), c.out) << c.in;
}

// Read back by programs that are not ours: unzip, xmllint and python-docx.
TEST_F(ExportTest, WordDocumentOpensInIndependentReaders) {
  if (!fs::exists("/usr/bin/python3") || !fs::exists("/usr/bin/unzip") || !fs::exists("/usr/bin/xmllint")) {
    GTEST_SKIP() << "python3, unzip or xmllint missing (scripts/deps installs them)";
  }
  // Puts the awkward input in one file: markup characters, leading blanks, a control character, an
  // emoji, a bad byte, a line without text and a Windows line end.
  const std::string tricky = "# Q&A <план> \"альфа\"\n\n"
                             "**Я** *[00:03]*:   три пробіли & <теги> \"лапки\" \x01керуючий 👋 \xff кінець\n\n"
                             "**Співрозмовник 1** *[00:05]*:\n\n"
                             "\n---\n\n## Summary (AI)\n\n## Суть\nРядок 1\r\nРядок 2\n";
  write_file(source, tricky);
  const fs::path docx = dir / "out.docx";
  export_transcript(source, "docx", docx);

  const auto [listing, unzipped] = run("/usr/bin/unzip -o -q " + docx.string() + " -d " + (dir / "x").string());
  // Stops here on failure, since the parts checked next would not exist.
  ASSERT_TRUE(unzipped) << listing;
  for (const char* part :
       {"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels", "word/document.xml", "word/styles.xml"}) {
    // The quotes keep the shell from reading the brackets in "[Content_Types].xml" as a pattern.
    const auto [out, ok] = run("/usr/bin/xmllint --noout '" + (dir / "x" / part).string() + "'");
    EXPECT_TRUE(ok) << part << ": " << out;
  }

  // READ_DOCX must be a string literal, because it is joined to the literals beside it.
  const auto [out, ok] = run("/usr/bin/python3 " READ_DOCX " " + docx.string());
  ASSERT_TRUE(ok) << out;
  // run mixes in the error output, so even a warning from the script would break this parse.
  const Json paragraphs = Json::parse(out);
  // The title, two spoken lines, the "Summary" heading, the summary's own heading and its text
  // make six.
  ASSERT_EQ(paragraphs.size(), 6u) << out;
  EXPECT_EQ(paragraphs[0]["style"], "Heading 1");
  EXPECT_EQ(paragraphs[0]["runs"][0]["text"], "Q&A <план> \"альфа\"");

  const Json& line = paragraphs[1];
  EXPECT_EQ(line["style"], "Normal");
  EXPECT_EQ(line["space_after_pt"], 6.0);
  // Speaker and time form one bold run that ends in a blank, and the spoken text follows in a
  // plain run.
  EXPECT_EQ(line["runs"][0], (Json{{"text", "Я [00:03]: "}, {"bold", true}, {"italic", false}}));
  EXPECT_EQ(
      line["runs"][1],
      (Json{{"text", "три пробіли & <теги> \"лапки\" керуючий 👋 \uFFFD кінець"}, {"bold", false}, {"italic", false}}));
  EXPECT_EQ(paragraphs[2]["runs"][0]["text"], "Співрозмовник 1 [00:05]: ");
  // A line without text still gets its second run, only an empty one.
  EXPECT_EQ(paragraphs[2]["runs"][1]["text"], "");

  // No notes: their heading is left out.
  EXPECT_EQ(paragraphs[3]["style"], "Heading 2");
  EXPECT_EQ(paragraphs[3]["runs"][0]["text"], "Summary");
  // The summary's own heading is a heading in Word too; its lines keep their breaks.
  EXPECT_EQ(paragraphs[4]["style"], "Heading 3");
  EXPECT_EQ(paragraphs[4]["runs"][0]["text"], "Суть");
  std::string lines;
  // Joins the runs first, so the check does not depend on how a line break splits them. "\r\n" has
  // to come out as a single "\n".
  for (const auto& r : paragraphs[5]["runs"]) lines += r["text"].get<std::string>();
  EXPECT_EQ(lines, "Рядок 1\nРядок 2");
}

// A paragraph as python-docx reads it, in one line: its style, its list, and its runs with bold
// and italic marked.
std::string described(const Json& paragraph) {
  std::string out = paragraph["style"].get<std::string>();
  // list is null for a paragraph outside a list. The list's id is left out of the string; the test
  // below compares ids directly.
  if (!paragraph["list"].is_null()) {
    const Json& list = paragraph["list"];
    out += " [" + list["format"].get<std::string>() + " " + std::to_string(list["level"].get<int>()) + " from " +
           std::to_string(list["start"].get<int>()) + "]";
  }
  out += ": ";
  for (const Json& r : paragraph["runs"]) {
    std::string text = r["text"].get<std::string>();
    // Italic is wrapped first, so text with both marks has bold on the outside, the order the
    // expected strings use.
    if (r["italic"].get<bool>()) text = "<i>" + text + "</i>";
    if (r["bold"].get<bool>()) text = "<b>" + text + "</b>";
    out += text;
  }
  return out;
}

TEST_F(ExportTest, WordDocumentRendersTheMarkdownOfNotesAndSummary) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
  // Covers nested bullets, a numbered list with an empty line inside, "3)" as a number, a heading
  // closed with hashes, and asterisks and underscores that mark nothing.
  write_file(source, "# Т\n\n**Я** *[00:03]*: Почнімо.\n\n"
                     "\n---\n\n## Особисті нотатки\n\n- пункт один\n- пункт **два**\n  - вкладений _курсив_\n"
                     "\n---\n\n## Summary (AI)\n\n## Суть\nДомовились про **пілот** і *терміни*, ***обидва***.\n\n"
                     "## Action items\n1. надіслати договір\n\n2. узгодити ціну\n\n### Ризики ###\n3) третій пункт\n"
                     "snake_case, 2 * 3 * 4 і **незакрите лишаються\n\n---\nпісля риски\n");
  export_transcript(source, "docx", dir / "md.docx");
  const auto [out, ok] = run("/usr/bin/python3 " READ_DOCX " " + (dir / "md.docx").string());
  ASSERT_TRUE(ok) << out;
  const Json paragraphs = Json::parse(out);
  std::vector<std::string> got;
  for (const Json& p : paragraphs) got.push_back(described(p));
  // Headings inside a section go one level down, because level 2 is taken by the section titles:
  // "## Суть" becomes Heading 3 and "### Ризики ###" Heading 4. Markers without a partner stay as
  // text, and the "---" line yields no paragraph.
  const std::vector<std::string> want = {
      "Heading 1: Т",
      "Normal: <b>Я [00:03]: </b>Почнімо.",
      "Heading 2: Особисті нотатки",
      "List Bullet [bullet 0 from 1]: пункт один",
      "List Bullet [bullet 0 from 1]: пункт <b>два</b>",
      "List Bullet [bullet 1 from 1]: вкладений <i>курсив</i>",
      "Heading 2: Summary",
      "Heading 3: Суть",
      "Normal: Домовились про <b>пілот</b> і <i>терміни</i>, <b><i>обидва</i></b>.",
      "Heading 3: Action items",
      "List Number [decimal 0 from 1]: надіслати договір",
      "List Number [decimal 0 from 1]: узгодити ціну",
      "Heading 4: Ризики",
      "List Number [decimal 0 from 3]: третій пункт",
      "Normal: snake_case, 2 * 3 * 4 і **незакрите лишаються",
      "Normal: після риски",
  };
  EXPECT_EQ(got, want) << out;
  // The check above does not stop the test on a mismatch, and the indexes below need all the
  // paragraphs to be there.
  ASSERT_EQ(paragraphs.size(), want.size());
  // The two items of the first numbered list count on together; the later list is a list of its own.
  EXPECT_EQ(paragraphs[10]["list"]["id"], paragraphs[11]["list"]["id"]);
  // Paragraph 13 is "третій пункт", which comes after a heading and starts from 3. Sharing the
  // first list's id would make Word carry on that list's count.
  EXPECT_NE(paragraphs[13]["list"]["id"], paragraphs[10]["list"]["id"]);
}

TEST_F(ExportTest, WordDocumentWithoutTitleOrLinesStillOpens) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
  write_file(source, "просто текст\n\n## Особисті нотатки\n\nнотатка\n");
  export_transcript(source, "docx", dir / "empty.docx");
  const auto [out, ok] = run("/usr/bin/python3 " READ_DOCX " " + (dir / "empty.docx").string());
  ASSERT_TRUE(ok) << out;
  const Json paragraphs = Json::parse(out);
  // Only the title, the notes heading and the note come out: "просто текст" has no speaker mark
  // and is not exported. The title falls back to "Зустріч".
  ASSERT_EQ(paragraphs.size(), 3u) << out;
  EXPECT_EQ(paragraphs[0]["runs"][0]["text"], "Зустріч");
  EXPECT_EQ(paragraphs[1]["style"], "Heading 2");
  EXPECT_EQ(paragraphs[1]["runs"][0]["text"], "Особисті нотатки");
  EXPECT_EQ(paragraphs[2]["runs"][0]["text"], "нотатка");
}

}  // namespace
}  // namespace dorlix
