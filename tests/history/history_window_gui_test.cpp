/*
 * Drives a HistoryWindow over a real DictationStore in a temporary folder and checks the rows,
 * labels and buttons it shows. Each window test writes the index by hand before it opens the
 * window, or leaves it empty, then acts through the widgets and reads the result back from the
 * window, the store or the clipboard. Text put in the search field redraws the list after a short
 * delay; a test that doesn't want to wait calls redraw itself. A redraw may replace the rows, so
 * they are looked up again by id after each change.
 */
#include "history/history_window.h"

#include "history/dictation_store.h"
#include "shell/theme.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QClipboard>
#include <QProcess>
#include <QStandardPaths>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

using dorlix::DictationStore;
using dorlix::HistoryWindow;
using dorlix::Json;
using dorlix::test::TempDir;

namespace {

// Sixty ids per day, so a larger n always gives a later id: 59 is 2025-03-01_10-00-59_000 and 60
// is 2025-03-02_10-00-00_000. The day stays within March for n below 1860.
std::string id_for(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "2025-03-%02d_10-00-%02d_000", 1 + n / 60, n % 60);
  return id;
}

// Index lines written by hand: ids, order and odd records stay under the test's control.
void write_index(DictationStore& store, const std::vector<Json>& records) {
  // Opening the stream truncates the index, so a second call replaces the records instead of
  // adding to them.
  std::ofstream out(store.index_path());
  for (const auto& r : records) out << dorlix::format_index_line(r) << "\n";
}

// The empty "file" means there is no audio to play. "pinned" is written only when true, so
// ordinary records also cover the case of the missing key.
Json rec(int n, const std::string& status = "ok", const std::string& text = "text", bool pinned = false) {
  Json r{{"id", id_for(n)}, {"file", ""}, {"duration", 1.25}, {"status", status}, {"text", text}, {"error", ""}};
  if (pinned) r["pinned"] = true;
  return r;
}

// Only for a record that is on the list now: neither the row nor its label is checked for null.
QString preview_of(HistoryWindow& w, const std::string& id) { return w.row(id)->findChild<QLabel*>("preview")->text(); }

}  // namespace

TEST(HistoryRows, TimePreviewAndStatus) {
  EXPECT_EQ(dorlix::history_time("2025-03-01_14-05-09_123"), "2025·03·01 14-05-09");
  EXPECT_EQ(dorlix::status_icon("recovered"), "↩");
  // An unknown status gets a neutral icon and colour instead of an error.
  EXPECT_EQ(dorlix::status_icon("weird"), "?");
  EXPECT_EQ(dorlix::status_color("failed"), "danger");
  EXPECT_EQ(dorlix::status_color("weird"), "muted");

  // "needle" starts at index 201, far beyond what a preview from the start would show. The
  // expected preview begins 30 characters before it (29 x and a space) and has 126 characters of
  // text between two ellipses, 128 in all. Without a highlight, 127 characters and one ellipsis
  // give the same 128.
  const std::string long_text = std::string(200, 'x') + " needle " + std::string(100, 'y');
  struct Case {
    Json record;
    std::string highlight;
    std::string expected;
  };
  // Line breaks turn into spaces and the ends are trimmed. The error is shown only when the text
  // is empty, and a text that isn't a string counts as empty. The highlight is matched without
  // regard to case.
  const Case cases[] = {
      {Json{{"text", "  line one\nline two  "}}, "", "line one line two"},
      {Json{{"text", ""}, {"error", "сервер відповів 500"}}, "", "сервер відповів 500"},
      {Json{{"text", ""}, {"error", ""}}, "", "(тиша)"},
      {Json{{"text", 5}}, "", "(тиша)"},
      {Json{{"text", long_text}}, "NEEDLE", "…" + std::string(29, 'x') + " needle " + std::string(89, 'y') + "…"},
      {Json{{"text", std::string(200, 'z')}}, "", std::string(127, 'z') + "…"},
      {Json{{"text", "short needle"}}, "needle", "short needle"},
  };
  for (const auto& c : cases) EXPECT_EQ(dorlix::history_preview(c.record, c.highlight), c.expected) << c.record.dump();
}

TEST(HistoryWindow, SeventyRecordsShowFiftyWithPinnedFirst) {
  TempDir dir;
  DictationStore store(dir.path());
  std::vector<Json> records;
  for (int n = 0; n < 70; ++n) records.push_back(rec(n, "ok", "text " + std::to_string(n), n == 0 || n == 1));
  // A recent pinned one too, and lines a broken writer could leave.
  records[60]["pinned"] = true;
  write_index(store, records);
  { std::ofstream(store.index_path(), std::ios::app) << "garbage\n{\"status\": \"ok\"}\n"; }

  HistoryWindow w(nullptr, store, {});
  // This refers to the window's own list, which the redraw further down changes, so ids is used
  // only before it.
  const auto& ids = w.row_ids();
  ASSERT_EQ(ids.size(), 50u);
  // The 50 newest are 20 to 69. Pinned records move to the front only within those, so 60 comes
  // before 69, and the count line reports one pinned record although the store has three.
  EXPECT_EQ(ids.front(), id_for(60));
  // The two old pinned records are not among the 50 newest.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_for(0)), 0);
  EXPECT_EQ(ids[1], id_for(69));
  EXPECT_TRUE(w.count_line()->text().startsWith("Показано 50 з ")) << w.count_line()->text().toStdString();
  EXPECT_TRUE(w.count_line()->text().endsWith(" · закріплено 1"));
  ASSERT_TRUE(w.row_button(id_for(60), "⭐"));
  ASSERT_TRUE(w.row_button(id_for(69), "☆"));
  // No audio file: no play button; text: a copy button.
  EXPECT_FALSE(w.row_button(id_for(69), "▶"));
  EXPECT_TRUE(w.row_button(id_for(69), "📋"));

  // A search finds an old pinned record, and pins from the window reach the store.
  w.search_entry()->setText("text 1");
  // Redraws at once instead of waiting for the search delay.
  w.redraw();
  EXPECT_TRUE(w.count_line()->text().startsWith("Знайдено: "));
  EXPECT_NE(std::find(w.row_ids().begin(), w.row_ids().end(), id_for(1)), w.row_ids().end());
  // The star shows the present state, so clicking the filled one unpins the record.
  w.row_button(id_for(1), "⭐")->click();
  EXPECT_FALSE(store.get(id_for(1))->value("pinned", false));
}

// "Показати" on an automatic retry's toast: the window opens on that record, set apart.
TEST(HistoryWindow, FocusedRecordIsScrolledToAndStandsOut) {
  TempDir dir;
  DictationStore store(dir.path());
  std::vector<Json> records;
  for (int n = 0; n < 70; ++n) records.push_back(rec(n, "ok", "text " + std::to_string(n)));
  write_index(store, records);
  HistoryWindow w(nullptr, store, {});
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  const QString accent = dorlix::ui_css("accent");

  // The oldest row on the list, at its bottom.
  w.focus_record(id_for(20));
  // The scrolling may need the event loop to run, so the test waits for it instead of reading the
  // position at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.scroll_area()->verticalScrollBar()->value() > 0; }, 3000));
  QWidget* focused = w.row(id_for(20));
  ASSERT_TRUE(focused);
  // The row's rectangle in viewport coordinates: the whole row must be visible, not just its top
  // edge.
  const QRect on_screen(focused->mapTo(w.scroll_area()->viewport(), QPoint(0, 0)), focused->size());
  EXPECT_TRUE(w.scroll_area()->viewport()->rect().contains(on_screen)) << on_screen.y();
  EXPECT_TRUE(focused->styleSheet().contains(accent));
  EXPECT_FALSE(w.row(id_for(21))->styleSheet().contains(accent));

  // Too old for the list: found by its id.
  w.focus_record(id_for(2));
  EXPECT_EQ(w.search_entry()->text().toStdString(), id_for(2));
  ASSERT_TRUE(w.row(id_for(2)));
  EXPECT_TRUE(w.row(id_for(2))->styleSheet().contains(accent));
  // Filling the search field can also start the delayed redraw. Waiting 100 ms past the delay lets
  // it happen, and the row is then fetched again because the earlier widget may be gone.
  QTest::qWait(dorlix::SEARCH_DEBOUNCE_MS + 100);
  EXPECT_TRUE(w.row(id_for(2)) && w.row(id_for(2))->styleSheet().contains(accent)) << "a later redraw keeps it";
}

TEST(HistoryWindow, EmptyAndNoMatchHints) {
  TempDir dir;
  DictationStore store(dir.path());
  HistoryWindow w(nullptr, store, {});
  EXPECT_EQ(w.count_line()->text(), "Показано 0 з 0");
  auto labels = w.findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
    return l->text() == "Поки немає диктувань.\nЗатисни Right Alt і скажи щось.";
  }));
  w.search_entry()->setText("ніщо");
  w.redraw();
  // The labels are collected again, since the redraw may have deleted the ones found before.
  labels = w.findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
    return l->text() == "Нічого не знайдено за запитом.\nСпробуй інші слова.";
  }));
}

TEST(HistoryWindow, FiveQuickLettersRedrawOnce) {
  TempDir dir;
  DictationStore store(dir.path());
  write_index(store, {rec(1, "ok", "hello world")});
  HistoryWindow w(nullptr, store, {});
  const int before = w.redraw_count();
  // The five changes take about 200 ms in all, and no redraw may come while they last; the quiet
  // 400 ms afterwards must bring exactly one. QLineEdit::setText emits textChanged but not
  // textEdited, so the window has to react to the former.
  for (const char* text : {"h", "he", "hel", "hell", "hello"}) {
    w.search_entry()->setText(text);
    QTest::qWait(40);
  }
  EXPECT_EQ(w.redraw_count(), before);
  QTest::qWait(400);
  EXPECT_EQ(w.redraw_count(), before + 1);
  EXPECT_EQ(w.row_ids().size(), 1u);
  // The clear button counts as a change too.
  w.clear_button()->click();
  QTest::qWait(400);
  EXPECT_EQ(w.redraw_count(), before + 2);
}

TEST(HistoryWindow, PlainTextAndFailedRows) {
  TempDir dir;
  DictationStore store(dir.path());
  Json failed = rec(2, "failed", "");
  // Markup in a server's error or in dictated text must appear literally, which is why the labels
  // are checked for the plain text format.
  failed["error"] = "<b>сервер</b> відповів 500";
  write_index(store, {rec(1, "ok", std::string(100000, 'x') + "<i>😀</i>"), failed});
  HistoryWindow w(nullptr, store, {});
  QLabel* icon = w.row(id_for(2))->findChild<QLabel*>("status_icon");
  EXPECT_EQ(icon->text(), "×");
  EXPECT_EQ(icon->textFormat(), Qt::PlainText);
  EXPECT_TRUE(icon->styleSheet().contains("#e5484d"));
  EXPECT_EQ(preview_of(w, id_for(2)), "<b>сервер</b> відповів 500");
  EXPECT_EQ(w.row(id_for(2))->findChild<QLabel*>("preview")->textFormat(), Qt::PlainText);
  // The preview shows the error, but there is no dictated text, so no copy button is offered.
  EXPECT_FALSE(w.row_button(id_for(2), "📋"));
  EXPECT_EQ(preview_of(w, id_for(1)).size(), dorlix::PREVIEW_CHARS - 2);  // 127 and "…"
}

TEST(HistoryWindow, RetryShowsPendingOnlyInTheWindow) {
  TempDir dir;
  DictationStore store(dir.path());
  write_index(store, {rec(1, "failed", "")});
  // Shared between the test and the retry callback, which runs off the GUI thread. They are
  // declared before the window and so outlive it.
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  // The callback holds the retry open until release is set. On the GUI thread this loop would
  // block click() for good, and the pending icon could never be checked.
  HistoryWindow w(nullptr, store, [&](const std::string& id) {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    store.update(id, Json{{"status", "ok"}, {"text", "готово"}});
    return std::make_pair(std::string("ok"), std::string("готово"));
  });
  w.row_button(id_for(1), "🔄")->click();
  EXPECT_EQ(w.row(id_for(1))->findChild<QLabel*>("status_icon")->text(), "…");
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 3000));
  // The store keeps its own status while the retry runs.
  EXPECT_EQ(store.get(id_for(1))->value("status", ""), "failed");
  release = true;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return w.row(id_for(1)) && w.row(id_for(1))->findChild<QLabel*>("status_icon")->text() == "✓"; }, 5000));
  EXPECT_EQ(preview_of(w, id_for(1)), "готово");
}

TEST(HistoryWindow, RetryThatChangesNothingLeavesTheRowAsItWas) {
  TempDir dir;
  DictationStore store(dir.path());
  write_index(store, {rec(1, "failed", "")});
  // The callback leaves the store alone, so the row must fall back from the pending icon to the
  // stored "failed" status.
  HistoryWindow w(nullptr, store,
                  [](const std::string&) { return std::make_pair(std::string("missing"), std::string()); });
  w.row_button(id_for(1), "🔄")->click();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return w.row(id_for(1)) && w.row(id_for(1))->findChild<QLabel*>("status_icon")->text() == "×"; }, 5000));
}

TEST(HistoryWindow, CopyPutsTheWholeTextOnTheClipboard) {
  TempDir dir;
  DictationStore store(dir.path());
  // Blanks, a line break and a length past the preview: the clipboard gets the text, not the preview.
  const std::string text = "  перший рядок\nдругий " + std::string(200, 'x') + " ";
  write_index(store, {rec(1, "ok", text), rec(2, "ok", "інший запис")});
  HistoryWindow w(nullptr, store, {});
  QClipboard* clipboard = QGuiApplication::clipboard();
  // A known old value keeps text left on the clipboard earlier from passing the check.
  clipboard->setText("старе");
  ASSERT_TRUE(w.row_button(id_for(1), "📋"));
  w.row_button(id_for(1), "📋")->click();
  const QString expected = QString::fromStdString(text);
  EXPECT_TRUE(QTest::qWaitFor([&] { return clipboard->text() == expected; }, 3000)) << clipboard->text().toStdString();

  // Another program reads it from the X clipboard (our event loop must run to answer it).
  if (!std::getenv("DISPLAY") || QStandardPaths::findExecutable("xclip").isEmpty()) return;
  QProcess xclip;
  xclip.start("xclip", {"-selection", "clipboard", "-o"});
  // Also ends if xclip can't be started; its output is then empty and the comparison below fails.
  ASSERT_TRUE(QTest::qWaitFor([&] { return xclip.state() == QProcess::NotRunning; }, 5000));
  EXPECT_EQ(QString::fromUtf8(xclip.readAllStandardOutput()), expected);
}
