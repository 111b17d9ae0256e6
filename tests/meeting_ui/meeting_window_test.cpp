/*
 * Tests the meeting window's logic without looking at the screen: what each event does to it, and
 * which callback each control leads to. Events go into a shared queue and change the window when
 * it is pumped, so tests push, call _pump() and then look. Callbacks may arrive from other threads
 * and are awaited with wait_until(), while scripted dialogs stand in for the export questions.
 * Closing has three meanings in turn: it stops a running recording, does nothing while stopping,
 * and destroys the window once finished.
 */
#include "meeting_ui/meeting_window.h"

#include "meeting_ui/live_transcript.h"
#include "meeting_ui/meeting_dialogs.h"
#include "meeting_ui/meeting_menus.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>

#include <chrono>
#include <mutex>
#include <thread>

namespace dorlix::test {
namespace {

// Answers the export's questions as the test says and remembers the boxes it was asked to show.
class ScriptedDialogs : public MeetingDialogs {
 public:
  std::optional<QString> pick_format(QWidget*, QPoint) override { return format; }
  std::optional<QString> save_path(QWidget*, const QString& initial_name, const QString& extension,
                                   const QString& type_name) override {
    // Replaced as a whole on every call, so it describes the latest question, and it stays empty
    // if the export never got as far as asking for a path.
    asked = {initial_name, extension, type_name};
    return path;
  }
  void information(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back("info|" + title + "|" + text);
  }
  void error(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back("error|" + title + "|" + text);
  }

  // An empty value in either of these two stands for a cancelled question.
  std::optional<QString> format;
  std::optional<QString> path;
  std::vector<QString> asked;
  std::vector<QString> boxes;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  // Can be called again within a test to start over with other initial choices. SetUp has already
  // built a window with the defaults.
  void make(const std::string& lang = "uk", const std::string& crosstalk = "smart",
            const std::string& recipe = "default") {
    MeetingWindowSpec spec;
    spec.events = std::make_shared<MeetingEvents>();
    spec.on_stop = [this] { ++stops; };
    spec.on_ask = [this](const std::string& q, const std::string& transcript, const std::string& notes) {
      // The test polls `asked` from its own thread, so the write and the poll share this mutex.
      std::lock_guard lock(mutex);
      asked = {q, transcript, notes};
    };
    spec.on_summary = [this](const std::string&, const std::string& notes) {
      std::lock_guard lock(mutex);
      summary_notes = notes;
    };
    spec.on_lang_change = [this](const std::string& code) {
      // This one code fails on purpose, so that a test can see an exception from the callback end
      // up in the status line.
      if (code == "cs") throw std::runtime_error("boom");
      picked.push_back("lang:" + code);
    };
    spec.on_crosstalk_change = [this](const std::string& mode) { picked.push_back("crosstalk:" + mode); };
    spec.on_recipe_change = [this](const std::string& key) { picked.push_back("recipe:" + key); };
    spec.initial_lang = lang;
    spec.initial_crosstalk = crosstalk;
    spec.initial_recipe = recipe;
    // The old window goes before the new one is built, so two never exist side by side on the same
    // `dialogs`.
    window.reset();
    window = std::make_unique<MeetingWindow>(nullptr, spec, summary_recipes(), &dialogs);
    events = window->events();
  }

  // Runs the event loop until `done` holds or two seconds pass.
  template <typename Pred>
  bool wait_until(Pred done) {
    // 400 rounds of 5 ms make the two seconds. The sleep gives other threads time to work, and
    // `done` is asked once more after the loop so that a change in the last round still counts.
    for (int i = 0; i < 400 && !done(); ++i) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  std::string ai_text() const { return window->ai_field()->toPlainText().toStdString(); }
  // The style name of the AI output at the first occurrence of `needle`.
  std::string ai_style_at(const QString& needle) const {
    QTextCursor cursor(window->ai_field()->document());
    // charFormat() describes the character before the cursor, hence the + 1 to get the first
    // character of `needle`. A missing needle gives -1 + 1 = 0, the start of the text, and not an
    // error.
    cursor.setPosition(static_cast<int>(window->ai_field()->toPlainText().indexOf(needle)) + 1);
    return cursor.charFormat().property(LiveTranscript::STYLE_PROPERTY).toString().toStdString();
  }

  // Declared before `window`, which keeps a plain pointer to it: members are destroyed in reverse
  // order, so the dialogs outlive the window.
  ScriptedDialogs dialogs;
  std::unique_ptr<MeetingWindow> window;
  // The fixture's own share of the queue, which is why tests can go on using it after the window
  // has been destroyed.
  std::shared_ptr<MeetingEvents> events;
  std::atomic<int> stops{0};
  std::mutex mutex;
  std::vector<std::string> asked;
  std::string summary_notes;
  std::vector<std::string> picked;
};

TEST(NotesField, HintLinesAreDroppedFromWhatTheUserTyped) {
  const QString hint = "Думки під час зустрічі — тези, поправки, ідеї.\nAI бере їх за основу для підсумку.\n\n";
  // Whole hint lines are dropped, with spaces around them ignored, and the ends of the result are
  // trimmed. In the fourth case the two hint lines vanish from the middle, but the blank line
  // after them stays, which leaves one empty line between the two sentences.
  const struct {
    QString field;
    std::string notes;
  } cases[] = {
      {hint, ""},
      {"", ""},
      {hint + "- пункт один\n- пункт **два**\n", "- пункт один\n- пункт **два**"},
      {"Спершу це.\n" + hint + "Потім те.", "Спершу це.\n\nПотім те."},
      {"  Думки під час зустрічі — тези, поправки, ідеї.  \nмоя думка", "моя думка"},
      // A hint line the user edited is the user's text now.
      {"Думки під час зустрічі — тези, ідеї.\n", "Думки під час зустрічі — тези, ідеї."},
  };
  for (const auto& c : cases) EXPECT_EQ(notes_without_hint(c.field), c.notes) << c.field.toStdString();
}

TEST_F(WindowTest, StartsOnTranscriptWithHintsThatAreNeverNotes) {
  EXPECT_EQ(window->windowTitle(), "Dorlix · Запис зустрічі");
  EXPECT_EQ(window->size(), QSize(800, 520));
  EXPECT_EQ(window->tab(), "transcript");
  EXPECT_EQ(window->status_label()->text(), "Стартую…");
  // The field shows the hint as its text, but an untouched field holds no notes.
  EXPECT_EQ(window->notes_field()->toPlainText(),
            "Думки під час зустрічі — тези, поправки, ідеї.\nAI бере їх за основу для підсумку.\n\n");
  EXPECT_EQ(window->get_notes_text(), "");
  EXPECT_EQ(ai_text(), "Постав питання про те, що зараз обговорюється.\n\n");
  // isVisibleTo looks at the row's own state, so the window does not have to be on screen for the
  // answer to mean something.
  EXPECT_FALSE(window->options_row()->isVisibleTo(window.get()));
  EXPECT_EQ(window->lang_menu()->currentText(), "🇺🇦 Українська");
  EXPECT_EQ(window->crosstalk_menu()->currentText(), "Smart");
  EXPECT_EQ(window->recipe_menu()->currentText(), "Загальний");

  make("auto", "strict", "sales_call");
  EXPECT_EQ(window->lang_menu()->currentText(), "Auto (Whisper вгадує)");
  EXPECT_EQ(window->crosstalk_menu()->currentText(), "Strict");
  EXPECT_EQ(window->recipe_menu()->currentText(), "📞 Sales call");
  // Codes that no menu knows fall back to Ukrainian, Smart and the general recipe instead of
  // leaving a menu empty.
  make("xx", "loud", "nope");
  EXPECT_EQ(window->lang_menu()->currentText(), "🇺🇦 Українська");
  EXPECT_EQ(window->crosstalk_menu()->currentText(), "Smart");
  EXPECT_EQ(window->recipe_menu()->currentText(), "Загальний");
}

TEST_F(WindowTest, PumpAppliesEveryKindAndSurvivesBadOnes) {
  events->add_partial("Я", "10:00:00", "при");
  events->add_line("Я", "10:00:01", "<b>привіт</b>");
  // An unknown kind sits in the middle of the queue, so the checks on the status and the AI entry
  // prove that the events behind it were still applied.
  events->push({"no_such_kind", "x", "", ""});
  events->set_status("Слухаю");
  events->add_line("AI", "10:00:02", "❓ Хто?\n💬 Петро");
  window->_pump();
  // The markup is shown as typed, the partial has given way to the final line, and the AI entry is
  // absent because it goes to its own field.
  EXPECT_EQ(window->get_transcript_text(), "[10:00:01] Я: <b>привіт</b>\n\n");
  EXPECT_EQ(window->status_label()->text(), "Слухаю");
  EXPECT_EQ(ai_style_at("Хто"), "q");
  EXPECT_EQ(ai_style_at("Петро"), "q");  // the whole entry: it starts with the question mark
  // Unread: the AI tab's label turns the AI colour until the tab is opened.
  EXPECT_TRUE(window->tab_button("ai")->styleSheet().contains("#c9a6ff"));
  window->tab_button("ai")->click();
  EXPECT_EQ(window->tab(), "ai");
  EXPECT_FALSE(window->tab_button("ai")->styleSheet().contains("#c9a6ff"));

  // Going back first makes the later check meaningful: the summary has to bring the AI tab forward
  // by itself, whereas an AI line alone only marked it as unread.
  window->show_tab("transcript");
  events->show_summary("🧠 Підсумок зустрічі\n\nУсе добре");
  events->add_line("AI", "10:00:03", "🧠 Summary:\nкоротко");
  window->_pump();
  EXPECT_EQ(window->tab(), "ai");
  // An entry that does not start with the question mark is styled as an answer from end to end.
  EXPECT_EQ(ai_style_at("Усе добре"), "a");
  EXPECT_EQ(ai_style_at("коротко"), "a");
}

TEST_F(WindowTest, TenThousandEventsInOnePump) {
  // The two roles alternate, and each final line has to remove the partial queued just before it
  // for the same role.
  for (int i = 0; i < 5000; ++i) {
    events->add_partial(i % 2 ? "Я" : "Зустріч", "", "частина " + std::to_string(i));
    events->add_line(i % 2 ? "Я" : "Зустріч", "10:00:00", "рядок " + std::to_string(i));
  }
  window->_pump();
  // A single pump takes the whole queue, with no limit on the number of events.
  EXPECT_TRUE(events->take_all().empty());
  // Each final line is a text line and an empty one; the live lines are all gone.
  EXPECT_EQ(window->transcript_field()->document()->blockCount(), 5000 * 2 + 1);
  EXPECT_TRUE(window->transcript_model().live_marks().empty());
}

TEST_F(WindowTest, CloseDropsLaterEventsAndEndsThePump) {
  // The window will delete itself, so the unique_ptr has to let go of it; keeping it would lead to
  // a second delete.
  QPointer<MeetingWindow> guard(window.release());
  events->add_line("Я", "10:00:00", "до");
  events->close();
  events->add_line("Я", "10:00:01", "після");
  // close() only marks the queue. It is this pump that sees the mark and schedules the window's
  // deletion.
  guard->_pump();
  EXPECT_TRUE(events->gone());
  // Delivers the scheduled deletion at once, since no outer event loop runs here to do it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guard.isNull());
  // A late thread's events go nowhere and touch nothing.
  events->add_line("Я", "10:00:02", "пізно");
  events->finish("Готово", "");
  EXPECT_TRUE(events->take_all().empty());
}

TEST_F(WindowTest, StopFreezesAndFinishEndsTicking) {
  // Before the stop a tick must not show the warn colour, otherwise the check after the click
  // would prove nothing.
  window->_tick();
  EXPECT_NE(window->dot()->color(), QColor("#ffd166"));
  window->stop_button()->click();
  EXPECT_TRUE(window->stopped());
  EXPECT_EQ(window->stop_button()->text(), "…");
  EXPECT_FALSE(window->stop_button()->isEnabled());
  EXPECT_EQ(window->status_label()->text(), "Запис зупинено. Готую чистовий транскрипт…");
  EXPECT_EQ(window->dot()->color(), QColor("#ffd166"));  // warn at once
  // The window has changed already, but on_stop comes separately from the click, so it is awaited.
  EXPECT_TRUE(wait_until([&] { return stops.load() == 1; }));
  // The window manager's close while stopping does nothing more.
  window->close();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(window->stop_button()->text(), "…");
  EXPECT_FALSE(events->gone());

  // Left hanging on purpose: no final line will ever replace it, so the finish has to remove it.
  events->add_partial("Зустріч", "", "висить");
  events->finish("Готово · meeting_x.md", "https://hub.example.org/app");
  window->_pump();
  EXPECT_EQ(window->status_label()->text(), "Готово · meeting_x.md");
  EXPECT_EQ(window->stop_button()->text(), "× Закрити");
  EXPECT_TRUE(window->stop_button()->isEnabled());
  EXPECT_EQ(window->dot()->color(), QColor("#8b95a6"));
  ASSERT_NE(window->cabinet_button(), nullptr);
  EXPECT_EQ(window->cabinet_button()->text(), "Кабінет");
  EXPECT_TRUE(window->transcript_model().live_marks().empty());
  // A tick after the finish keeps the finished dot.
  window->_tick();
  EXPECT_EQ(window->dot()->color(), QColor("#8b95a6"));

  // "× Закрити" (and the window manager's close) now destroys the window.
  QPointer<MeetingWindow> guard(window.release());
  guard->close();
  EXPECT_TRUE(events->gone());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guard.isNull());
}

TEST_F(WindowTest, WindowManagerCloseWhileRecordingStops) {
  // While a recording runs, closing means stopping. The window must survive it to show the
  // outcome, so the queue is not gone yet.
  window->close();
  EXPECT_TRUE(window->stopped());
  EXPECT_TRUE(wait_until([&] { return stops.load() == 1; }));
  EXPECT_FALSE(events->gone());
}

TEST_F(WindowTest, FinishWithoutLinkHasNoCabinet) {
  // An empty link means that there is nothing to open, so the button is not created at all.
  events->finish("Готово, без підсумку · m.md", "");
  window->_pump();
  EXPECT_EQ(window->cabinet_button(), nullptr);
  EXPECT_EQ(window->dot()->color(), QColor("#8b95a6"));
}

TEST_F(WindowTest, ReprocessIsOfferedPressedOnceAndWithdrawn) {
  events->finish("Готово · m.md", "");
  window->_pump();
  EXPECT_EQ(window->reprocess_button(), nullptr);  // nothing kept, nothing offered

  int presses = 0;
  // The action runs inside the click itself, which is why a plain int is enough and the count is
  // checked without waiting.
  events->offer_reprocess([&presses] { ++presses; });
  window->_pump();
  QPushButton* button = window->reprocess_button();
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->isHidden());
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), "🔄 Переобробити");
  // In the head row, left of "Підсумок", so the bar keeps its room.
  QLayout* head = window->summary_button()->parentWidget()->layout();
  // indexOf gives -1 for a widget outside the layout, and -1 + 1 = 0 could match a first position
  // by chance, so this is ruled out before the comparison.
  ASSERT_NE(head->indexOf(button), -1);
  EXPECT_EQ(head->indexOf(button) + 1, head->indexOf(window->summary_button()));

  button->click();
  button->click();  // a second press while the pass runs does nothing
  EXPECT_EQ(presses, 1);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->text(), "…");
  EXPECT_EQ(window->status_label()->text(), "Переобробляю запис зустрічі…");

  // The pass failed with the recordings kept: offered again; then it succeeded.
  events->offer_reprocess([&presses] { presses += 10; });
  window->_pump();
  EXPECT_TRUE(button->isEnabled());
  button->click();
  EXPECT_EQ(presses, 11);
  events->withdraw_reprocess();
  window->_pump();
  // The button is hidden and not deleted, so the pointer taken earlier is still valid; the stored
  // action is cleared as well.
  EXPECT_TRUE(button->isHidden());
  EXPECT_FALSE(events->reprocess_action());
}

TEST_F(WindowTest, QuestionAndSummaryGoToTheirCallbacks) {
  events->add_line("Я", "10:00:00", "ціна сто");
  window->_pump();
  // A question of spaces only must neither queue a line nor reach the callback.
  window->question_field()->setText("   ");
  window->_ask();
  EXPECT_TRUE(events->take_all().empty());

  window->question_field()->setText("  Яка ціна?  ");
  window->send_button()->click();
  EXPECT_TRUE(window->question_field()->text().isEmpty());
  // Nothing has run the event loop since the click, so the entry can be taken here exactly as it
  // was queued, before the window shows it.
  const auto queued = events->take_all();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].a, "AI");
  EXPECT_EQ(queued[0].c, "❓ Яка ціна?\n… думаю...");
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return !asked.empty();
  }));
  // The question arrives trimmed, together with the transcript as it stood and the notes, where
  // the untouched hint does not count.
  EXPECT_EQ(asked, (std::vector<std::string>{"Яка ціна?", "[10:00:00] Я: ціна сто\n\n", window->get_notes_text()}));

  // Replaces the hint entirely; the callback is expected to get the text without the outer spaces
  // and the line break.
  window->notes_field()->setPlainText("  мої тези \n");
  window->_pump();
  window->summary_button()->click();
  EXPECT_FALSE(window->summary_button()->isEnabled());
  EXPECT_EQ(window->summary_button()->text(), "…");
  // The predicate pumps on every round, so the end of the summary is applied as soon as it is
  // queued, whenever the window would next pump on its own.
  EXPECT_TRUE(wait_until([&] {
    window->_pump();
    return window->summary_button()->isEnabled();
  }));
  EXPECT_EQ(window->summary_button()->text(), "Підсумок");
  EXPECT_EQ(summary_notes, "мої тези");
  EXPECT_NE(ai_text().find("… роблю summary..."), std::string::npos);
}

TEST_F(WindowTest, MenusPassCodesAndShowTheOutcome) {
  // The label goes into the status line and the code to the callback. Automatic detection is
  // passed on as an empty code, so its expected call is just "lang:".
  const struct {
    QComboBox* menu;
    QString label;
    std::string call;
    QString status;
  } cases[] = {
      {window->lang_menu(), "Auto (Whisper вгадує)", "lang:", "Мова перемкнена: Auto (Whisper вгадує)"},
      {window->lang_menu(), "🌐 Мікс мов (ru/en/de…)", "lang:multi", "Мова перемкнена: 🌐 Мікс мов (ru/en/de…)"},
      {window->crosstalk_menu(), "Off", "crosstalk:off", "Crosstalk: Off"},
      {window->recipe_menu(), "💡 Brainstorm", "recipe:brainstorm", "Тип summary: 💡 Brainstorm"},
  };
  for (const auto& c : cases) {
    picked.clear();
    const int index = c.menu->findText(c.label);
    ASSERT_GE(index, 0) << c.label.toStdString();
    c.menu->setCurrentIndex(index);
    // QComboBox sends activated() for a user's choice and not for setCurrentIndex(), so it is
    // emitted by hand.
    emit c.menu->activated(index);
    EXPECT_EQ(picked, std::vector<std::string>{c.call});
    EXPECT_EQ(window->status_label()->text(), c.status);
  }
  // The callback throws for this language; the slot has to catch it and show its message.
  const int czech = window->lang_menu()->findText("🇨🇿 Čeština");
  emit window->lang_menu()->activated(czech);
  EXPECT_EQ(window->status_label()->text(), "Помилка зміни мови: boom");
}

TEST_F(WindowTest, ExportAsksAndReports) {
  TempDir dir;
  // No transcript yet, or one deleted since: only the information box.
  window->export_button()->click();
  // The path is set but the file does not exist yet, and the answer must be the same as with no
  // path at all.
  events->set_transcript_path(dir / "meeting_2026-01-02_10-00.md");
  window->_export();
  EXPECT_EQ(dialogs.boxes, (std::vector<QString>{"info|Dorlix|Транскрипт ще не збережений.",
                                                 "info|Dorlix|Транскрипт ще не збережений."}));
  EXPECT_TRUE(dialogs.asked.empty());

  write_file(dir / "meeting_2026-01-02_10-00.md", "# Зустріч\n\n**[10:00:00] Я:** привіт\n");
  dialogs.boxes.clear();
  dialogs.format = "md";
  dialogs.path = std::nullopt;  // cancelled
  window->_export();
  // The suggested name is the transcript's own, with the extension of the chosen format: the same
  // meeting is offered as .docx further down.
  EXPECT_EQ(dialogs.asked, (std::vector<QString>{"meeting_2026-01-02_10-00.md", ".md", "Markdown"}));
  // Cancelling is not a failure, so no box appears.
  EXPECT_TRUE(dialogs.boxes.empty());

  dialogs.format = "docx";
  dialogs.path = QString::fromStdString((dir / "out.docx").string());
  window->_export();
  EXPECT_EQ(dialogs.asked[0], "meeting_2026-01-02_10-00.docx");
  EXPECT_TRUE(std::filesystem::exists(dir / "out.docx"));
  EXPECT_EQ(window->status_label()->text(), "Експортовано: " + *dialogs.path);

  dialogs.format = "json";
  // The folder does not exist, so the file cannot be written. Only the start of the message is
  // compared, as the rest depends on the error.
  dialogs.path = QString::fromStdString((dir / "no_such_dir" / "x.json").string());
  window->_export();
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_TRUE(dialogs.boxes[0].startsWith("error|Dorlix|Експорт не вдався: ")) << dialogs.boxes[0].toStdString();
}

TEST_F(WindowTest, CollapseAndOptions) {
  // Folding to 74 px and back to 520 must leave the window where the user put it.
  const QPoint where = window->pos();
  window->collapse_button()->click();
  EXPECT_TRUE(window->collapsed());
  EXPECT_EQ(window->size(), QSize(800, 74));
  EXPECT_EQ(window->collapse_button()->text(), "▴");
  EXPECT_FALSE(window->card()->isVisibleTo(window.get()));
  window->collapse_button()->click();
  EXPECT_EQ(window->size(), QSize(800, 520));
  EXPECT_EQ(window->collapse_button()->text(), "▾");
  EXPECT_EQ(window->pos(), where);

  window->options_button()->click();
  EXPECT_TRUE(window->options_row()->isVisibleTo(window.get()));
  window->options_button()->click();
  EXPECT_FALSE(window->options_row()->isVisibleTo(window.get()));
}

TEST_F(WindowTest, HideAndShowComeThroughTheQueue) {
  window->show();
  window->hide_button()->click();
  EXPECT_TRUE(window->isVisible());  // only queued
  window->_pump();
  EXPECT_FALSE(window->isVisible());
  // The queue can also bring a hidden window back, and again nothing changes until it is pumped.
  events->show_again();
  window->_pump();
  EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace dorlix::test
