/*
 * Drives the archive chat window through its widgets, with a temporary directory as the archive
 * and a local fake service answering the chat and speech requests. Tests write the meeting files
 * they need before they build the window, then ask a question or press a button and compare the
 * output text. Answers come later than the click, so results are polled while the event loop runs.
 * The number of requests the service received shows when an answer was made locally and when a
 * call was not repeated.
 */
#include "meeting_ui/archive_chat_window.h"

#include "audio/journal.h"
#include "core/config.h"
#include "meeting/archive_chat.h"
#include "meeting/kept_recordings.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

namespace dorlix::test {
namespace {

constexpr const char* CHAT_PATH = "/openai/v1/chat/completions";
// The greeting the output begins with. Expectations are built by appending to it, so an exact
// match also proves that earlier text was kept.
const std::string START = "Постав питання до архіву своїх зустрічей.\n\n";

class ArchiveWindowTest : public ::testing::Test {
 protected:
  // The window has no parent, so the test must delete it or let it close itself; the QPointer
  // turns null in either case.
  QPointer<ArchiveChatWindow> open() {
    return new ArchiveChatWindow(nullptr, std::make_shared<const ArchiveChat>(cfg, "gsk_test", dir.path()));
  }
  static std::string output(ArchiveChatWindow* w) { return w->output()->toPlainText().toStdString(); }

  TempDir dir;
  FakeService svc;
  // Must stay below `svc`: members are initialised in declaration order and this one calls
  // svc.url().
  Config cfg{Json{{"groq_base_url", svc.url()}}};
};

TEST_F(ArchiveWindowTest, EmptyArchiveAnswersWithoutRequest) {
  auto window = open();
  EXPECT_EQ(window->windowTitle(), "Dorlix · Chat з архівом зустрічей");
  EXPECT_EQ(window->reprocess_button(), nullptr);
  EXPECT_EQ(window->count_label()->text(), "0 зустрічей в архіві");
  EXPECT_EQ(output(window), START);
  window->question_field()->setText("  що було?  ");
  QTest::keyClick(window->question_field(), Qt::Key_Return);
  EXPECT_TRUE(window->question_field()->text().isEmpty());
  // Checked straight after the key press, with no wait: the trimmed question and a placeholder
  // appear at once. In `want` below the placeholder is gone, because the answer takes its place.
  EXPECT_EQ(output(window), START + "\n❓ що було?\n… шукаю по архіву...\n");
  const std::string want =
      START + "\n❓ що було?\n\n💬 У папці transcripts/ ще немає зустрічей. Спочатку запиши хоча б одну.\n\n";
  EXPECT_TRUE(QTest::qWaitFor([&] { return output(window) == want; }, 3000)) << output(window);
  // With no meetings the answer is a fixed text, so no request may go out.
  EXPECT_TRUE(svc.received().empty());
  delete window.data();
}

TEST_F(ArchiveWindowTest, HintFillsThenReturnAsksAndErrorsShowAsAnswers) {
  write_file(dir / "meeting_2026-01-02_10-00.md", "# Зустріч\n\n## Summary (AI)\n\nЦіна 100.");
  write_file(dir / "meeting_2026-01-02_10-00.draft.md", "# Зустріч\n");
  svc.reply("POST", CHAT_PATH, 200,
            dump_json(Json{{"choices", Json::array({Json{{"message", Json{{"content", "Петро, 100."}}}}})}}));
  auto window = open();
  EXPECT_EQ(window->count_label()->text(), "2 зустрічей в архіві");  // the draft counts too

  // A hint only fills the field; the output is still the bare greeting until Return is pressed.
  window->hint_button(2)->click();
  EXPECT_EQ(window->question_field()->text(), "Хто згадував ціну?");
  EXPECT_EQ(output(window), START);
  QTest::keyClick(window->question_field(), Qt::Key_Return);
  const std::string answered = START + "\n❓ Хто згадував ціну?\n\n💬 Петро, 100.\n\n";
  EXPECT_TRUE(QTest::qWaitFor([&] { return output(window) == answered; }, 3000)) << output(window);
  ASSERT_EQ(svc.received().size(), 1u);

  // From here the same path answers with a failure, so the second question tests the error route
  // on a dialog that already has one answer.
  svc.reply("POST", CHAT_PATH, 500, "{\"error\":\"down\"}");
  window->question_field()->setText("Ще раз?");
  window->ask_button()->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return output(window).find("💬 Помилка: ") != std::string::npos; }, 3000))
      << output(window);
  // rfind with position 0 can match only at the start, so this is a "starts with" check. The
  // earlier dialog must stand untouched, and the error text after the prefix is left open.
  EXPECT_EQ(output(window).rfind(answered + "\n❓ Ще раз?\n\n💬 Помилка: ", 0), 0u) << output(window);
  EXPECT_TRUE(window->question_field()->isEnabled());
  EXPECT_TRUE(window->question_field()->text().isEmpty());
  delete window.data();
}

TEST_F(ArchiveWindowTest, ClosingMidQuestionDropsTheAnswer) {
  write_file(dir / "m.md", "# Т\nтекст");
  // The request stays unanswered until release_hangs(), so the close is sure to happen in the
  // middle of the question.
  svc.hang("POST", CHAT_PATH);
  auto window = open();
  window->question_field()->setText("довго?");
  window->_ask();
  // Closing before the request has arrived would test a question that was never sent.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !svc.received().empty(); }, 3000));
  window->close();
  // Closing only schedules the deletion. This delivers it now, so the pointer can be checked
  // without returning to an outer event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  svc.release_hangs();
  QTest::qWait(300);  // the late answer arrives and finds no window
}

// The newest meeting's pass failed and its recording was kept: the archive window runs it again
// against the loopback recogniser, which refuses once and then answers.
TEST_F(ArchiveWindowTest, ReprocessOfTheNewestMeetingRewritesItOnce) {
  const auto path = dir / "meeting_2026-01-02_10-00.md";
  const std::string notes = "\n---\n\n## Особисті нотатки\n\nдомовились\n";
  write_file(path, "# Зустріч 2026-01-02_10-00\n\n**Я** *[10:00:01]*: живе\n\n" + notes);
  write_file(dir / "meeting_2026-01-02_10-00.draft.md", "# Зустріч 2026-01-02_10-00\n\n**Я** *[10:00:01]*: живе\n\n");
  const auto spool = dir / "meeting_2026-01-02_10-00.mic.pcm.part";
  // The order counts: the journal is created, filled, and then handed over as a recording kept for
  // `path`. has_kept_recordings(path) stays true until a pass succeeds.
  create_journal(spool, 16000);
  ASSERT_TRUE(append_journal(spool, std::string(32000, '\x02'), 0));
  ASSERT_TRUE(keep_spool(spool, path, KEPT_MIC, 16000, 0));

  constexpr const char* STT = "/openai/v1/audio/transcriptions";
  svc.reply("POST", STT, 401, "{}");
  ArchiveReprocess reprocess;
  reprocess.transcript = path;
  // `path` is captured by copy because the window runs this later; `this` is needed for `cfg`, so
  // the fixture must outlive the run.
  reprocess.run = [this, path](const std::function<void(const std::string&)>& progress) {
    return reprocess_meeting(cfg, "gsk_test", path, progress);
  };
  QPointer<ArchiveChatWindow> window =
      new ArchiveChatWindow(nullptr, std::make_shared<const ArchiveChat>(cfg, "gsk_test", dir.path()), reprocess);
  QPushButton* button = window->reprocess_button();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "🔄 Переобробити");
  EXPECT_TRUE(button->toolTip().contains("meeting_2026-01-02_10-00.md"));

  button->click();
  // The button is disabled for the whole pass, so its return to enabled serves below as the sign
  // that the pass has ended.
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(window->reprocess_status()->text(), "Переобробляю meeting_2026-01-02_10-00.md…");
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 5000));
  EXPECT_TRUE(button->isVisibleTo(window));  // still kept: offered again
  EXPECT_NE(
      output(window).find(
          "\n🔄 meeting_2026-01-02_10-00.md\n⚠️ Чистовий транскрипт не вдався (STT HTTP 401)"),
      std::string::npos)
      << output(window);
  EXPECT_EQ(svc.received().size(), 1u);
  EXPECT_TRUE(has_kept_recordings(path));

  svc.reply("POST", STT, 200, R"({"segments": [{"start": 0.2, "end": 0.9, "text": "чисте"}]})");
  button->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 5000));
  // Success enables the button as well, so only its visibility tells success from failure.
  // isVisibleTo looks at the button's own state, whether or not the window is on screen.
  EXPECT_FALSE(button->isVisibleTo(window));
  EXPECT_NE(output(window).find("✓ Транскрипт переоброблено, дублі луни видалено."), std::string::npos);
  // The whole file is compared: the heading stays, a remark is added, the live line gives way to
  // the new segment (start 0.2 s shows as [00:00]), and the personal notes follow unchanged.
  EXPECT_EQ(read_file(path), "# Зустріч 2026-01-02_10-00\n\n_(транскрипт переоброблено після зустрічі для якості; "
                             "live-версію збережено в meeting_*.draft.md)_\n\n**Я** *[00:00]*: чисте\n\n" +
                                 notes);
  EXPECT_FALSE(has_kept_recordings(path));
  // The count covers both passes: one refused request and one answered.
  EXPECT_EQ(svc.received().size(), 2u);
  delete window.data();
}

}  // namespace
}  // namespace dorlix::test
