/*
 * Checks the summaries and questions a meeting sends to the chat model: which prompt goes out, how
 * the user message is put together, which model is used and what is written to the transcript. The
 * fixture's MeetingChat talks to a loopback service, and the tests read the recorded requests back
 * as JSON. summarize() and ask() report failure by throwing, while finalize_with_summary() turns
 * it into an empty result and a console line. The notes section must already be in the file when
 * the final summary is appended. A model replaced after a 404 stays with its MeetingChat object,
 * so tests that need a fresh choice make a new one.
 */
#include "core/errors.h"
#include "meeting/meeting_chat.h"
#include "meeting/summary_prompts.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "transcript/transcript_files.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <mutex>

namespace dorlix {
namespace {

using test::FakeService;
using test::Received;
using test::TempDir;

constexpr const char* MODELS_PATH = "/openai/v1/models";

// Gives the digest in lower-case hex, the form of the expected values below. With it the test can
// pin long prompts without repeating them.
std::string sha256(const std::string& text) {
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

// The smallest answer the chat accepts: the text sits in choices[0].message.content.
std::string chat_answer(const std::string& content) {
  return dump_json(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}});
}

// The prompts go out byte for byte as they always have: a changed byte changes the summaries.
TEST(SummaryPrompts, RecipesInOrderWithTheirExactPrompts) {
  // The rows are in the order the recipes must have. Sizes are in UTF-8 bytes, so a Cyrillic
  // letter counts as two. An intended change to a prompt needs a new size and a new digest here.
  const struct {
    const char* key;
    const char* label;
    std::size_t bytes;
    const char* sha;
  } expected[] = {
      {"default", "Загальний", 2680, "5102710159bf4b530aa40994cc8f9bf94181141503ab8403f5a846ec63208c64"},
      {"sales_call", "📞 Sales call", 2346, "17ea824c4f27c3ac82cec05149e8c08cc4ca1e6b694e1158a46097cba83ee924"},
      {"discovery_call", "🔎 Discovery call", 2026, "16dc01851e74484f72fed57a7f7f5c20e912ecb2d9081baaca83c22c3c5dc0fa"},
      {"one_on_one", "🤝 1:1 з командою", 2014,
       "6aafc61fbb36b64dadfef933a7a7680bb36bea1c0ce046f83a7d87f84881b9fd"},
      {"brainstorm", "💡 Brainstorm", 1575, "45798593abaf2b9bb29d817ee6c070ecd72806fc938fc411b1592ca01995ba7b"},
      {"standup", "📋 Стендап", 1417, "f12b832735610f75e14ac40ad64c21075ebe435f82dcbaef109ac3a15e437f4a"},
  };
  const auto& recipes = summary_recipes();
  // Has to stop the test on a mismatch, because the loop indexes both lists by the same number.
  ASSERT_EQ(recipes.size(), std::size(expected));
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(recipes[i].key, expected[i].key);
    EXPECT_EQ(recipes[i].label, expected[i].label);
    EXPECT_EQ(recipes[i].prompt.size(), expected[i].bytes);
    EXPECT_EQ(sha256(recipes[i].prompt), expected[i].sha);
    // Header and body meet at an empty line.
    EXPECT_EQ(recipes[i].prompt.rfind(std::string(_TONE_HEADER) + "\n", 0), 0u);
    EXPECT_EQ(recipes[i].prompt.back(), '\n');
  }
  // The word contains a combining breve (U+0306) after a consonant. Retyping or normalising the
  // prompt could lose it unnoticed, so it is checked by name as well as by digest.
  EXPECT_NE(find_summary_recipe("sales_call")->prompt.find("перепрод\u0306ав"), std::string::npos);
  // An unknown key gives null and not the default recipe; the fallback is made by the callers.
  EXPECT_EQ(find_summary_recipe("loud"), nullptr);

  EXPECT_EQ(sha256(ASK_PROMPT), "bd48a5a5dc026ce794a834d1b38c3b33fd756e9a65828bfb69b81b14d3a16b43");
  EXPECT_EQ(sha256(ARCHIVE_ASK_PROMPT), "39b8420a3c8f1a0a789800931c6015aa06146a3fbad61ff7e84ae8dc46ae844e");
}

// Notes made only of white space leave out their heading and the rule. Other notes are trimmed and
// placed first, with a rule between them and the transcript.
TEST(SummaryPrompts, UserMessageHoldsNotesAboveTheTranscript) {
  EXPECT_EQ(_compose_user_content("**Я** *[00:01]*: так", " \n "), "ТРАНСКРИПТ ЗУСТРІЧІ:\n\n**Я** *[00:01]*: так");
  EXPECT_EQ(_compose_user_content("T", "  ціна — 5k \n"),
            "ОСОБИСТІ НОТАТКИ КОРИСТУВАЧА (вищий пріоритет):\n\nціна — 5k\n\n---\n\nТРАНСКРИПТ ЗУСТРІЧІ:\n\nT");
}

class ChatTest : public ::testing::Test {
 protected:
  // The canned answer has blanks at both ends, so the results below also show that the model's
  // text is trimmed while its inner line break stays.
  ChatTest() { svc.reply("POST", test::GROQ_CHAT_PATH, 200, chat_answer("  Підсумок.\n- пункт  \n")); }

  // Replaces the previous chat, so a reference from an earlier call is no longer valid. The
  // console callback shares the fixture's mutex and list.
  MeetingChat& make(std::string key = "gsk_test", std::string recipe = "default") {
    chat = std::make_unique<MeetingChat>(Json{{"groq_base_url", svc.url()}}, std::move(key), "llama-3.3-70b-versatile",
                                         std::move(recipe), [this](const std::string& line) {
                                           std::lock_guard lock(mutex);
                                           console.push_back(line);
                                         });
    return *chat;
  }
  // Returns the chat requests in the order they arrived and leaves out requests for the model
  // list, so an index here counts chat calls only.
  std::vector<Json> chat_bodies() {
    std::vector<Json> bodies;
    for (const Received& got : svc.received()) {
      if (got.path == test::GROQ_CHAT_PATH) bodies.push_back(Json::parse(got.body));
    }
    return bodies;
  }

  // The chat is declared after the service, the mutex and the console list, so it is destroyed
  // before the things it uses.
  FakeService svc;
  std::mutex mutex;
  std::vector<std::string> console;
  std::unique_ptr<MeetingChat> chat;
  TempDir dir;
};

// The recipe is chosen per call. A known key wins, an unknown one falls back to "default", and an
// empty or absent one means the meeting's own recipe.
TEST_F(ChatTest, SummaryFollowsTheChosenRecipe) {
  MeetingChat& c = make("gsk_test", "brainstorm");
  EXPECT_EQ(c.summarize("T", "", "standup"), "Підсумок.\n- пункт");
  c.summarize("T", "", "no_such_recipe");
  c.summarize("T");  // the meeting's recipe
  // An unknown key is ignored, so the meeting keeps the recipe it had.
  c.set_recipe("loud");
  EXPECT_EQ(c.recipe(), "brainstorm");
  c.set_recipe("sales_call");
  c.summarize("T", "", "");

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  // One entry for each summarize() call above, in order. The second is "default" because its key
  // was unknown, not because the meeting used that recipe.
  const char* expected[] = {"standup", "default", "brainstorm", "sales_call"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(bodies[i]["messages"][0]["role"], "system");
    EXPECT_EQ(bodies[i]["messages"][0]["content"], find_summary_recipe(expected[i])->prompt);
    EXPECT_EQ(bodies[i]["messages"][1]["content"], "ТРАНСКРИПТ ЗУСТРІЧІ:\n\nT");
    EXPECT_DOUBLE_EQ(bodies[i]["temperature"].get<double>(), 0.2);
    EXPECT_EQ(bodies[i]["max_tokens"], 2500);
    EXPECT_EQ(bodies[i]["model"], "llama-3.3-70b-versatile");
  }
  EXPECT_EQ(svc.received().front().header("Authorization"), "Bearer gsk_test");
}

// The question comes last, after the notes and the transcript, behind a rule of its own. Questions
// use their own system prompt, temperature and token limit.
TEST_F(ChatTest, QuestionGoesAfterTheTranscriptAndNotes) {
  make().ask("T", "Хто платить?", "нотатка");
  const auto body = chat_bodies().at(0);
  EXPECT_EQ(body["messages"][0]["content"], ASK_PROMPT);
  EXPECT_EQ(body["messages"][1]["content"],
            "ОСОБИСТІ НОТАТКИ КОРИСТУВАЧА (вищий пріоритет):\n\nнотатка\n\n---\n\nТРАНСКРИПТ ЗУСТРІЧІ:\n\nT"
            "\n\n---\n\nПИТАННЯ: Хто платить?");
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.3);
  EXPECT_EQ(body["max_tokens"], 1500);
}

TEST_F(ChatTest, HostedTokenIsRefusedWithoutARequest) {
  // The "dlx_" prefix marks a hosted token, which cannot be used for chat. The refusal comes
  // before the network, so the service must have seen no request at the end.
  MeetingChat& c = make("dlx_token");
  try {
    c.ask("T", "?");
    FAIL() << "no refusal";
  } catch (const UserError& e) {
    // This message is shown to the user as it stands, so the whole text is compared.
    EXPECT_EQ(std::string(e.what()),
              "AI-відповіді й підсумки поки працюють лише з власним ключем Groq (Налаштування → Рушій). Транскрипт "
              "при цьому пишеться як звичайно.");
  }
  EXPECT_THROW(c.summarize("T"), UserError);
  EXPECT_TRUE(svc.received().empty());
}

TEST_F(ChatTest, WithdrawnModelIsReplacedOnceAndKept) {
  svc.on("POST", test::GROQ_CHAT_PATH, [](const Received& got, httplib::Response& res) {
    const Json body = Json::parse(got.body);
    // The fake decides by the model named in the request, so a retry succeeds only if the name was
    // really replaced.
    if (body["model"] == "llama-3.3-70b-versatile") {
      res.status = 404;
      res.set_content(R"({"error": {"message": "model decommissioned"}})", "application/json");
    } else {
      res.set_content(chat_answer("ok"), "application/json");
    }
  });
  // The list mixes a speech model, a guard model and an entry without an id, which have to be
  // skipped without an error. Two usable models remain, and the larger is expected.
  svc.reply("GET", MODELS_PATH, 200,
            R"({"data": [{"id": "whisper-large-v3"}, {"id": "llama-guard-4-12b"}, {"id": "llama-3.1-8b-instant"},
                         {"id": "meta-llama/llama-4-maverick-17b-128e-instruct"}, {"object": "model"}]})");
  MeetingChat& c = make();
  EXPECT_EQ(c.summarize("T"), "ok");
  EXPECT_EQ(c.chat_model(), "meta-llama/llama-4-maverick-17b-128e-instruct");
  // The switch is announced once, although two calls were made.
  EXPECT_EQ(console, (std::vector<std::string>{"[i] Модель «llama-3.3-70b-versatile» недоступна, перемикаюсь на "
                                               "«meta-llama/llama-4-maverick-17b-128e-instruct»"}));
  EXPECT_EQ(c.ask("T", "?"), "ok");

  // The next call goes straight to the new model: one list request in all.
  const auto got = svc.received();
  // Four requests: the chat that fails with 404, the model list, the repeated chat, and the
  // question sent straight to the new model.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].path, MODELS_PATH);
  EXPECT_EQ(got[1].header("Authorization"), "Bearer gsk_test");
  EXPECT_EQ(Json::parse(got[3].body)["model"], "meta-llama/llama-4-maverick-17b-128e-instruct");
}

// A name with both "llama" and "70b" beats a name with only one of them. In the last list the
// speech, embedding and moderation models are dropped whatever their letter case; "text-Embed-3"
// would otherwise win by name over "gpt-oss-120b".
TEST_F(ChatTest, ModelChoiceScoresLlamaAndSize) {
  const struct {
    const char* list;
    const char* picked;
  } cases[] = {
      {R"([{"id": "qwen-qwq-32b"}, {"id": "gemma2-9b-it"}])", "qwen-qwq-32b"},  // greatest name among equals
      {R"([{"id": "Llama-3.1-8b"}, {"id": "mixtral-70b"}, {"id": "llama3-70b-8192"}])", "llama3-70b-8192"},
      {R"([{"id": "distil-whisper"}, {"id": "playai-TTS"}, {"id": "text-Embed-3"}, {"id": "omni-moderation"},
           {"id": "gpt-oss-120b"}])",
       "gpt-oss-120b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    svc.reply("GET", MODELS_PATH, 200, std::string(R"({"data": )") + c.list + "}");
    // A new chat for each list keeps the choice made for one case from reaching the next.
    EXPECT_EQ(make()._pick_chat_model(), c.picked);
  }
}

// A 404 leads to one replacement and no more: when the new model answers 404 as well, that error
// goes to the caller. An answer with status 200 but no text is an error too, not an empty summary.
TEST_F(ChatTest, ChatFailures) {
  const struct {
    const char* what;
    int chat_status;
    std::string chat_body;
    std::string models_body;
    std::string error;
  } cases[] = {
      {"only speech and guard models", 404, "{}", R"({"data": [{"id": "whisper-large-v3"}, {"id": "llama-guard-4"}]})",
       "Groq не має доступних текстових моделей"},
      {"the replacement is gone too", 404, "{}", R"({"data": [{"id": "llama-3.1-8b-instant"}]})", "HTTP 404"},
      {"an answer without choices", 200, R"({"id": "x"})", "", "відповідь моделі без choices[0].message.content"},
      {"a server error", 500, "{}", "", "HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Setting the reply again replaces the one from the previous case and the one from the
    // fixture's constructor.
    svc.reply("POST", test::GROQ_CHAT_PATH, c.chat_status, c.chat_body);
    svc.reply("GET", MODELS_PATH, 200, c.models_body);
    try {
      make().summarize("T");
      // Records the failure without leaving the function, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST_F(ChatTest, FinalSummaryFollowsTheNotesTheFinishWrote) {
  const std::string live = "# Зустріч 2025-03-14_09-05\n\n**Я** *[00:03]*: Привіт.\n\n";
  const auto path = dir / "meeting.md";
  test::write_file(path, live);
  // The finish writes the notes first, once, whatever becomes of the summary.
  append_notes_section(path, "  ціна 5k\n");
  // A section is already there, so this call must change nothing; the text "ще раз" does not
  // appear in the expected file.
  append_notes_section(path, "ще раз");
  // The file keeps the notes as typed, with their leading blanks. Only the copy sent to the model
  // is trimmed.
  const std::string with_notes = live + "\n---\n\n## Особисті нотатки\n\n  ціна 5k\n\n";
  EXPECT_EQ(test::read_file(path), with_notes);

  MeetingChat& c = make();
  EXPECT_EQ(c.finalize_with_summary(path, "  ціна 5k\n"), "Підсумок.\n- пункт");
  EXPECT_EQ(test::read_file(path), with_notes + "\n---\n\n## Summary (AI)\n\nПідсумок.\n- пункт\n");
  // The model gets the notes once, as the notes, and the dialogue without its notes section.
  EXPECT_EQ(chat_bodies().at(0)["messages"][1]["content"],
            "ОСОБИСТІ НОТАТКИ КОРИСТУВАЧА (вищий пріоритет):\n\nціна 5k\n\n---\n\nТРАНСКРИПТ ЗУСТРІЧІ:\n\n" + live);

  // Blank notes write no section.
  test::write_file(path, live);
  // U+2003 is an em space. Notes of such characters count as blank too, so the test for blank has
  // to know more than ASCII white space.
  append_notes_section(path, " \n\u2003");
  c.finalize_with_summary(path, " \n");
  EXPECT_EQ(test::read_file(path), live + "\n---\n\n## Summary (AI)\n\nПідсумок.\n- пункт\n");
}

// A failure here must not cost the user the transcript: there is no exception, the file keeps its
// bytes and the reason goes to the console.
TEST_F(ChatTest, FailedFinalSummaryLeavesTheFileAlone) {
  const std::string live = "# Зустріч\n\n**Я** *[00:03]*: Привіт.\n\n";
  const auto path = dir / "meeting.md";
  test::write_file(path, live);
  svc.reply("POST", test::GROQ_CHAT_PATH, 500, "{}");
  EXPECT_EQ(make().finalize_with_summary(path, "нотатки"), std::nullopt);
  EXPECT_EQ(test::read_file(path), live);
  EXPECT_EQ(console.back(), "[!] Summary не вдалось: HTTP 500");

  // No transcript, or a folder in its place: nothing is sent and nothing is created.
  svc.reply("POST", test::GROQ_CHAT_PATH, 200, chat_answer("ok"));
  // The service would now answer properly, so only the path itself can stop the next two calls.
  // The count taken here shows that they sent nothing.
  const std::size_t sent = svc.received().size();
  EXPECT_EQ(chat->finalize_with_summary(dir / "missing.md"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.md"));
  std::filesystem::create_directory(dir / "folder.md");
  EXPECT_EQ(chat->finalize_with_summary(dir / "folder.md"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.md"));
  EXPECT_EQ(svc.received().size(), sent);
  // Only the start is compared, because the reason after it depends on the file error.
  EXPECT_EQ(console.back().rfind("[!] Summary не вдалось: ", 0), 0u);

  // A hosted token: refused before any request, the file as it was.
  make("dlx_abc").finalize_with_summary(path);
  EXPECT_EQ(test::read_file(path), live);
  EXPECT_EQ(svc.received().size(), sent);
}

}  // namespace
}  // namespace dorlix
