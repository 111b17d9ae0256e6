#include "core/config.h"
#include "meeting/archive_chat.h"
#include "meeting/summary_prompts.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QString>

#include <fstream>

namespace dorlix {
namespace {

using test::FakeService;
using test::TempDir;
using test::write_file;

// Counts code points, the unit the brief limits use. A string of 2200 "ж" is 4400 bytes long, so
// size() would not do.
std::size_t chars(const std::string& utf8) { return QString::fromStdString(utf8).toStdU32String().size(); }

// Builds a transcript with the notes ahead of the summary, the reverse of the order a brief has.
// An empty argument drops its section together with the "---" rule before it.
std::string transcript(const std::string& title, const std::string& body, const std::string& notes,
                       const std::string& summary) {
  std::string text = "# " + title + "\n\n" + body;
  if (!notes.empty()) text += "\n---\n\n## Особисті нотатки\n\n" + notes + "\n";
  if (!summary.empty()) text += "\n---\n\n## Summary (AI)\n\n" + summary + "\n";
  return text;
}

class ArchiveChatTest : public ::testing::Test {
 protected:
  // Makes a new ArchiveChat on each call, so nothing held in one object carries over between the
  // steps of a test.
  ArchiveChat chat(const std::string& key = "gsk_test") { return ArchiveChat(cfg, key, dir.path()); }

  TempDir dir;
  FakeService svc;
  // Must stay below svc: members are initialised in the order they are declared, and this
  // initialiser calls svc.url().
  Config cfg{Json{{"groq_base_url", svc.url()}, {"meeting", Json{{"chat_model", "model-x"}}}}};
};

TEST_F(ArchiveChatTest, BriefTakesTitleSummaryThenNotes) {
  const struct {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"both sections", transcript("Зустріч 1", "**[10:00:00] Я:** текст\n", "мої тези", "Суть: ціна."),
       "### Зустріч 1\n\n## Summary (AI)\n\nСуть: ціна.\n\n## Особисті нотатки\n\nмої тези\n\n---"},
      {"summary only", transcript("Т", "x\n", "", "Коротко."), "### Т\n\n## Summary (AI)\n\nКоротко."},
      {"title on the third line", "\n\n#   Далекий заголовок  \n",
       "### Далекий заголовок\n\n\n\n#   Далекий заголовок  \n"},
      {"no title: the file name", "## Не заголовок\nрядок", "### m.md\n\n## Не заголовок\nрядок"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "m.md", c.file);
    EXPECT_EQ(chat()._extract_brief(dir / "m.md"), c.want);
  }
}

TEST_F(ArchiveChatTest, BriefLimits) {
  // A draft: no closing sections, so the first 1500 characters (Cyrillic counts as one each).
  const std::string body(3000, 'a');
  write_file(dir / "d.draft.md", "# Чернетка\nї" + body);
  const std::string draft = chat()._extract_brief(dir / "d.draft.md");
  // The 12 characters are "# " (2), the title (8), the line break and "ї". The limit of 1500
  // applies to the excerpt alone; the "### " heading comes on top of it.
  EXPECT_EQ(draft, "### Чернетка\n\n# Чернетка\nї" + body.substr(0, 1500 - 12));

  // A long summary pushes the notes out at 2200 characters.
  std::string summary;
  for (int i = 0; i < 2500; ++i) summary += "ж";
  write_file(dir / "s.md", transcript("Довга", "", "нотатки", summary));
  const std::string brief = chat()._extract_brief(dir / "s.md");
  // Here the limit covers the whole brief, its heading included, unlike the 1500 characters of a
  // draft.
  EXPECT_EQ(chars(brief), 2200u);
  EXPECT_EQ(brief.find("Особисті нотатки"), std::string::npos);

  // Invalid UTF-8 shows as replacement characters; an unreadable path gives nothing.
  write_file(dir / "bad.md", "# Заг\xff\xfeоловок\nтекст");
  // Each of the two invalid bytes becomes one U+FFFD, and the letters around them survive.
  EXPECT_EQ(chat()._extract_brief(dir / "bad.md").rfind("### Заг\uFFFD\uFFFDоловок", 0), 0u);
  EXPECT_EQ(chat()._extract_brief(dir / "missing.md"), "");
}

// Bytes this process has read from files and sockets so far.
long long bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    // The kernel counts bytes returned by read calls here, even when the page cache supplied them,
    // so a file written a moment ago still shows up.
    if (key == "rchar:") return value;
  }
  return -1;
}

TEST_F(ArchiveChatTest, LongTranscriptIsReadOnlyAtItsEnds) {
  // Two hours of dialogue, about 4 MB.
  std::string dialogue;
  while (dialogue.size() < 4'000'000) dialogue += "**[10:00:00] Співрозмовник:** ну так, далі по плану, ціна та сама\n";
  // In the second case "# Чернетка" and its two line breaks are 12 characters, which leaves 1488
  // for the dialogue. QString::left counts UTF-16 units, and those equal characters for this text.
  const struct {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"both sections", transcript("Довга нарада", dialogue, "- теза один\n- теза два", "Суть: ціна."),
       "### Довга нарада\n\n## Summary (AI)\n\nСуть: ціна.\n\n## Особисті нотатки\n\n- теза один\n- теза два\n\n---"},
      {"no sections: the beginning", "# Чернетка\n\n" + dialogue,
       "### Чернетка\n\n# Чернетка\n\n" + QString::fromStdString(dialogue).left(1500 - 12).toStdString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "long.md", c.file);
    // Taken after the file is written, so that only the work on the brief lies between the two
    // readings.
    const long long before = bytes_read();
    ASSERT_GE(before, 0) << "no read counter";
    EXPECT_EQ(chat()._extract_brief(dir / "long.md"), c.want);
    // The allowance is a twentieth of the 4,000,000 bytes, so reading the whole file fails the
    // test. It also has to cover the reading of the counter itself.
    EXPECT_LT(bytes_read() - before, 200'000);
  }
}

TEST_F(ArchiveChatTest, ListsFilesNewestFirstAndSkipsWhatIsNoFile) {
  write_file(dir / "meeting_2026-01-01_10-00.md", "a");
  write_file(dir / "meeting_2026-01-01_10-00.draft.md", "a");
  write_file(dir / "meeting_2026-03-01_09-00.md", "a");
  write_file(dir / "notes.txt", "a");
  // A folder with the right extension and a link whose target does not exist must both be left
  // out.
  std::filesystem::create_directory(dir / "x.md");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling.md");
  std::vector<std::string> names;
  for (const auto& p : chat().list_meetings()) names.push_back(p.filename().string());
  // The order is by name, descending. For the two files of one meeting the first difference is "m"
  // against "d" after the dot, so the finished transcript precedes its draft.
  EXPECT_EQ(names, (std::vector<std::string>{"meeting_2026-03-01_09-00.md", "meeting_2026-01-01_10-00.md",
                                             "meeting_2026-01-01_10-00.draft.md"}));
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(ArchiveChat(cfg, "k", dir / "nowhere").list_meetings().empty());
}

TEST_F(ArchiveChatTest, ContextKeepsThirtyNewestWithinSixtyThousandChars) {
  // 40 small files: only the 30 newest by name.
  for (int i = 10; i < 50; ++i) write_file(dir / ("m" + std::to_string(i) + ".md"), "# " + std::to_string(i));
  auto context = chat().build_context();
  ASSERT_EQ(context.size(), 30u);
  EXPECT_EQ(context.front(), "### 49\n\n# 49");
  // The names run from m10 to m49, all with two digits so that name order equals number order. The
  // 30 newest are therefore 49 down to 20.
  EXPECT_EQ(context.back(), "### 20\n\n# 20");

  // Briefs of 2200 characters: 27 fit, the 28th would pass the limit.
  TempDir big;
  std::string summary(3000, 's');
  // There are just 30 files, so the limit on their number cuts nothing and only the total length
  // can.
  for (int i = 10; i < 40; ++i) write_file(big / ("m" + std::to_string(i) + ".md"), transcript("T", "", "", summary));
  context = ArchiveChat(cfg, "k", big.path()).build_context();
  // 27 briefs make 59,400 characters; one more would make 61,600, above 60,000.
  EXPECT_EQ(context.size(), 27u);
  for (const auto& brief : context) EXPECT_EQ(brief.size(), 2200u);
}

TEST_F(ArchiveChatTest, AskSendsBriefsAndQuestion) {
  svc.reply(
      "POST", test::GROQ_CHAT_PATH, 200,
      dump_json(Json{{"choices", Json::array({Json{{"message", Json{{"content", "  Ціну згадував Петро. \n"}}}}})}}));
  write_file(dir / "m1.md", transcript("Перша", "", "", "Про ціну."));
  write_file(dir / "m2.md", transcript("Друга", "", "тези", ""));
  EXPECT_EQ(chat().ask("Хто згадував ціну?"), "Ціну згадував Петро.");

  const auto got = svc.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer gsk_test");
  const Json body = Json::parse(got[0].body);
  EXPECT_EQ(body["model"], "model-x");
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["max_tokens"], 2000);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>(), std::string(ARCHIVE_ASK_PROMPT));
  EXPECT_EQ(body["messages"][1]["content"].get<std::string>(),
            "АРХІВ ЗУСТРІЧЕЙ (нові згори, кожна — заголовок + summary + особисті нотатки):\n\n"
            "### Друга\n\n## Особисті нотатки\n\nтези"
            "\n\n---\n\n"
            "### Перша\n\n## Summary (AI)\n\nПро ціну."
            "\n\n---\n\nПИТАННЯ: Хто згадував ціну?");
}

TEST_F(ArchiveChatTest, AskWithoutRequestOrWithFailure) {
  // Empty archive: the fixed answer, nothing sent.
  EXPECT_EQ(chat().ask("що?"), "У папці transcripts/ ще немає зустрічей. Спочатку запиши хоча б одну.");
  EXPECT_TRUE(svc.received().empty());

  write_file(dir / "m.md", "# Т\nтекст");
  svc.reply("POST", test::GROQ_CHAT_PATH, 500, "{\"error\":\"down\"}");
  EXPECT_ANY_THROW(chat().ask("що?"));
  // One request only: a failed call is not repeated.
  EXPECT_EQ(svc.received().size(), 1u);
  // A hosted-service token never reaches Groq.
  EXPECT_ANY_THROW(chat("dlx_abc").ask("що?"));
  // The count still stands at the one request of the failed call, so the key is refused before
  // anything is sent.
  EXPECT_EQ(svc.received().size(), 1u);
}

}  // namespace
}  // namespace dorlix
