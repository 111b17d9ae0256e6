/*
 * Runs the meeting panel: events from the queue become changes to the widgets, and clicks become
 * callbacks from the window's spec. Stopping, asking and summarising run on background threads,
 * which report back through the same queue, while menu changes call their callbacks directly.
 * Three flags drive the window's life: stopped_ once recording ends, finished_ once the result is
 * ready, and gone_ once deletion is scheduled. Two single-shot timers rearm themselves, one for
 * the queue and one for the clock, so a run that does not rearm ends its loop.
 */
#include "meeting_ui/meeting_window.h"

#include "core/log.h"
#include "core/threads.h"
#include "meeting_ui/live_transcript.h"
#include "meeting_ui/meeting_dialogs.h"
#include "meeting_ui/meeting_menus.h"
#include "meeting_ui/widget_style.h"
#include "platform/clipboard.h"
#include "platform/shell_open.h"
#include "shell/theme.h"
#include "transcript/export.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

namespace dorlix {
namespace {

constexpr const char* KEY_COLOR = "#010203";  // shows in the corners where the mask is refused

std::string now_hms() { return meeting_clock_hms(); }

void scroll_to_end(QTextEdit* field) { field->verticalScrollBar()->setValue(field->verticalScrollBar()->maximum()); }

}  // namespace

RecordingDot::RecordingDot(QWidget* parent) : QWidget(parent), color_(ui_color("danger")) { setFixedSize(12, 12); }

void RecordingDot::set_color(const QColor& color) {
  color_ = color;
  update();
}

void RecordingDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The whole square is filled with the panel colour before the circle is drawn, so the area
  // around the dot blends with the bar.
  painter.fillRect(rect(), ui_color("panel"));
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(QRectF(2, 2, 8, 8));
}

MeetingWindow::MeetingWindow(QWidget* root, MeetingWindowSpec spec, std::vector<SummaryRecipe> recipe_table,
                             MeetingDialogs* dialogs)
    : QWidget(root, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      events_(spec.events ? spec.events : std::make_shared<MeetingEvents>()),
      spec_(std::move(spec)),
      recipes(std::move(recipe_table)),
      dialogs_(dialogs ? dialogs : &real_meeting_dialogs()) {
  setObjectName("meeting_window");
  setWindowTitle("Dorlix · Запис зустрічі");
  // Closing this panel must not count as closing the application's last window.
  setAttribute(Qt::WA_QuitOnClose, false);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(KEY_COLOR));
  setPalette(p);
  started_.start();
  // Has to come before the first resize event, since update_mask uses bar_ and card_ without
  // checking them for null.
  build();
  resize(WIDTH, HEIGHT);
  QScreen* screen = root && root->screen() ? root->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->geometry() : QRect(0, 0, WIDTH, HEIGHT);
  const int free_px = area.width() - WIDTH;
  // Centres the window, rounding down on both sides of zero. On a screen 795 wide free_px is -5
  // and the offset is -3, where plain division would give -2.
  move(area.x() + (free_px >= 0 ? free_px / 2 : -((-free_px + 1) / 2)), area.y() + 24);
  show_tab("transcript");

  pump_timer_ = new QTimer(this);
  // Single shot, so the next run is timed from the end of the previous one and runs cannot pile up
  // behind a slow event.
  pump_timer_->setSingleShot(true);
  connect(pump_timer_, &QTimer::timeout, this, [this] { _pump(); });
  pump_timer_->start(PUMP_MS);
  tick_timer_ = new QTimer(this);
  tick_timer_->setSingleShot(true);
  connect(tick_timer_, &QTimer::timeout, this, [this] { _tick(); });
  tick_timer_->start(TICK_MS);
}

// Covers a window deleted by its parent, which never passes through destroy().
MeetingWindow::~MeetingWindow() { events_->mark_gone(); }

std::string MeetingWindow::get_transcript_text() const { return transcript_->toPlainText().toStdString(); }

void MeetingWindow::_pump() {
  if (gone_) return;
  for (const MeetingEvent& event : events_->take_all()) {
    // Each event is guarded separately: one that throws is logged, and the rest of the batch and
    // the rearming below still happen.
    try {
      handle(event);
    } catch (const std::exception& e) {
      logger(LOG_MTG)->error("вікно зустрічі: збій обробки '{}': {}", event.kind, e.what());
    } catch (...) {
      logger(LOG_MTG)->error("вікно зустрічі: збій обробки '{}'", event.kind);
    }
    // A "close" event drops whatever follows it in the batch and leaves the timer unarmed.
    if (gone_) return;
  }
  // Publishes the notes to the shared queue object on each run, so code on other threads can have
  // them without touching the widget. This copy may lag behind typing by about one PUMP_MS.
  events_->set_notes_cache(notes_without_hint(notes_->toPlainText()));
  pump_timer_->start(PUMP_MS);
}

// Applies one event on the GUI thread. The "AI" case has to be tested before the general "line"
// case, or answers would land in the transcript. Unknown kinds are logged and otherwise ignored.
void MeetingWindow::handle(const MeetingEvent& event) {
  const std::string& kind = event.kind;
  if (kind == "line" && event.a == "AI") {
    // The log keeps what the window told the user, such as how delivery went; only the first
    // line, so a summary stays out of it, and never the user's own question.
    if (!event.c.starts_with("❓"))
      logger(LOG_MTG)->debug("вікно зустрічі, AI: {}", event.c.substr(0, event.c.find('\n')));
    append_ai(qs(event.c) + "\n\n", QString::fromStdString(event.c).startsWith(QStringLiteral("❓")));
    // Lights up the AI tab when a reply arrives behind another tab. The next show_tab restyles
    // every tab button and so clears the highlight.
    if (_tab != "ai") {
      tabs_.at("ai")->setStyleSheet(button_css("transparent", css("panel2"), css("ai"), 12));
    }
  } else if (kind == "line") {
    live_->add_line(event.a, event.b, event.c);
    scroll_to_end(transcript_);
  } else if (kind == "partial") {
    live_->put_partial(event.a, event.c);
    scroll_to_end(transcript_);
  } else if (kind == "status") {
    status_->setText(qs(event.a));
  } else if (kind == "drop_partials") {
    live_->drop_partials();
  } else if (kind == "enable_summary") {
    summary_btn_->setEnabled(true);
    summary_btn_->setText("Підсумок");
  } else if (kind == "finish") {
    finish(event.a, event.b);
  } else if (kind == "reprocess") {
    show_reprocess(event.a == "offer");
  } else if (kind == "summary") {
    append_ai(qs(event.a) + "\n\n", false);
    show_tab("ai");
  } else if (kind == "hide") {
    hide();
  } else if (kind == "show") {
    show();
    raise();
    activateWindow();
  } else if (kind == "close") {
    destroy();
  } else {
    logger(LOG_MTG)->warn("вікно зустрічі: невідома подія '{}'", kind);
  }
}

void MeetingWindow::append_ai(const QString& text, bool question_style) {
  QTextCharFormat format;
  if (question_style) {
    format.setForeground(ui_color("ai"));
    format.setFontWeight(QFont::Bold);
  } else {
    format.setForeground(ui_color("text"));
  }
  format.setFontPointSize(11);
  format.setProperty(LiveTranscript::STYLE_PROPERTY, question_style ? QStringLiteral("q") : QStringLiteral("a"));
  QTextCursor cursor(ai_out_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text, format);
  scroll_to_end(ai_out_);
}

void MeetingWindow::finish(const std::string& status, const std::string& cabinet_url) {
  // Both flags are set because a meeting may finish without the stop button having been pressed.
  // finished_ is what turns that button into a close button in _on_stop_clicked.
  stopped_ = true;
  finished_ = true;
  // The tick would otherwise paint the finished dot as a stopping one.
  tick_timer_->stop();
  live_->drop_partials();
  status_->setText(qs(status));
  stop_->setText("× Закрити");
  stop_->setEnabled(true);
  stop_->setFixedWidth(96);
  stop_->setStyleSheet(button_css(css("panel2"), css("border"), css("text"), 12));
  dot_->set_color(ui_color("muted"));
  // The button is made at most once, so a second finish keeps the first link. The address is
  // captured by value because the event holding it is gone by the time of a click.
  if (!cabinet_url.empty() && !cabinet_) {
    cabinet_ = make_button("Кабінет", bar_, 84, 38, 12, 12, true, css("accent"), css("accent_h"), css("on_accent"));
    connect(cabinet_, &QPushButton::clicked, this, [url = cabinet_url] { open_external_link(url); });
    logger(LOG_MTG)->debug("вікно зустрічі: кнопка «Кабінет» веде на {}", cabinet_url);
    right_group_->insertWidget(right_group_->indexOf(stop_), cabinet_);
  }
  show();
  raise();
  activateWindow();
}

void MeetingWindow::show_reprocess(bool offered) {
  if (!offered) {
    if (reprocess_) reprocess_->hide();
    return;
  }
  if (!reprocess_) {
    reprocess_ =
        make_button("🔄 Переобробити", head_, 132, 28, 9, 11, true, css("accent"), css("accent_h"), css("on_accent"));
    connect(reprocess_, &QPushButton::clicked, this, [this] { _reprocess(); });
    // The cast is unchecked: head_ must be laid out by a QHBoxLayout.
    auto* row = static_cast<QHBoxLayout*>(head_->layout());
    row->insertWidget(row->indexOf(summary_btn_), reprocess_);
  }
  // Resets the label and state on every offer, since _reprocess leaves a reused button disabled
  // and showing "…".
  reprocess_->setText("🔄 Переобробити");
  reprocess_->setEnabled(true);
  reprocess_->show();
}

void MeetingWindow::_reprocess() {
  const std::function<void()> action = events_->reprocess_action();
  if (!action || !reprocess_ || !reprocess_->isEnabled()) return;
  // One pass at a time: the button comes back only if this one fails with the recordings kept.
  reprocess_->setEnabled(false);
  reprocess_->setText("…");
  status_->setText("Переобробляю запис зустрічі…");
  // Called directly on the GUI thread, so a long action would freeze the window. Its outcome comes
  // back as later events.
  action();
}

void MeetingWindow::destroy() {
  // A second call does nothing, so the stop button and a "close" event can both end up here.
  if (gone_) return;
  gone_ = true;
  events_->mark_gone();
  pump_timer_->stop();
  tick_timer_->stop();
  hide();
  // Deletion waits for the event loop, because the callers, _pump and the button's click handler,
  // are still running inside this object.
  deleteLater();
}

void MeetingWindow::_tick() {
  if (finished_ || gone_) return;
  // Paints the waiting colour once and returns without rearming, which ends the clock at its last
  // value.
  if (stopped_) {
    dot_->set_color(ui_color("warn"));
    return;
  }
  const long long seconds = started_.elapsed() / 1000;
  timer_->setText(qs(timer_text(seconds)));
  const std::string color = pulse_color(seconds);
  // pulse_color gives either a literal colour or a theme name, and each needs its own lookup.
  dot_->set_color(color.front() == '#' ? QColor(qs(color)) : ui_color(color));
  tick_timer_->start(TICK_MS);
}

void MeetingWindow::show_tab(const std::string& tab) {
  _tab = tab;
  for (auto& [key, button] : tabs_) {
    const bool chosen = key == tab;
    button->setStyleSheet(
        button_css(chosen ? css("panel2") : "transparent", css("panel2"), chosen ? css("text") : css("muted"), 12));
  }
  for (auto& [key, area] : areas_) area->setVisible(key == tab);
}

// One button with three meanings: it closes the window when finished, does nothing while the final
// transcript is being prepared, and otherwise stops the recording. Setting stopped_ before the
// callback starts ensures that on_stop is launched only once.
void MeetingWindow::_on_stop_clicked() {
  if (finished_) {
    destroy();
    return;
  }
  if (stopped_) return;
  stopped_ = true;
  stop_->setText("…");
  stop_->setEnabled(false);
  status_->setText("Запис зупинено. Готую чистовий транскрипт…");
  tick_timer_->stop();
  // Called by hand after the timer is stopped, so the dot changes colour at once; with stopped_
  // set it does not rearm.
  _tick();
  if (spec_.on_stop) start_background("meeting-stop", spec_.on_stop);
}

void MeetingWindow::_ask() {
  const QString question = question_->text().trimmed();
  if (question.isEmpty()) return;
  question_->clear();
  // The texts are read here, on the GUI thread, and captured by value. The worker gets a snapshot
  // and never touches the widgets or this window.
  const std::string transcript = get_transcript_text();
  const std::string notes = events_->get_notes_text();
  // The question goes through the queue like any other line, so it appears on the next pump run
  // and in order with the replies.
  events_->add_line("AI", now_hms(), "❓ " + question.toStdString() + "\n… думаю...");
  if (!spec_.on_ask) return;
  start_background("meeting-ask",
                   [ask = spec_.on_ask, q = question.toStdString(), transcript, notes] { ask(q, transcript, notes); });
}

void MeetingWindow::_summary() {
  const std::string transcript = get_transcript_text();
  const std::string notes = events_->get_notes_text();
  // Disabled until "enable_summary" comes back, so two summaries cannot run at once from this
  // button.
  summary_btn_->setEnabled(false);
  summary_btn_->setText("…");
  events_->add_line("AI", now_hms(), "… роблю summary...");
  // The shared pointer keeps the queue alive even if the window is deleted before the summary is
  // done.
  start_background("meeting-summary", [summarize = spec_.on_summary, events = events_, transcript, notes] {
    struct Enable {
      MeetingEvents& events;
      // Sent from a destructor so that the button comes back on a normal return, with no
      // summariser set, and when an exception unwinds the stack. It is an event because a worker
      // thread must not touch the button.
      ~Enable() { events.push({"enable_summary", "", "", ""}); }
    } enable{*events};
    if (summarize) summarize(transcript, notes);
  });
}

void MeetingWindow::_copy() {
  set_clipboard_text(get_transcript_text());
  status_->setText("Скопійовано весь діалог у буфер.");
}

void MeetingWindow::_export() {
  const std::filesystem::path path = events_->transcript_path();
  std::error_code ec;
  // Export reads the saved transcript file, not the text on screen, so without that file there is
  // nothing to offer. The error_code overload reports a failed lookup as false instead of
  // throwing.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    dialogs_->information(this, "Dorlix", "Транскрипт ще не збережений.");
    return;
  }
  const std::optional<QString> format = dialogs_->pick_format(this, QCursor::pos());
  if (!format) return;
  const std::map<QString, std::pair<QString, QString>> kinds = {
      {"docx", {".docx", "Word"}}, {"md", {".md", "Markdown"}}, {"json", {".json", "JSON"}}};
  const auto kind = kinds.find(*format);
  if (kind == kinds.end()) return;
  // The suggested name keeps the transcript's stem and takes the new extension: "call.json"
  // exported to Word becomes "call.docx".
  const QString initial = qs(path.stem().string()) + kind->second.first;
  const std::optional<QString> target = dialogs_->save_path(this, initial, kind->second.first, kind->second.second);
  if (!target || target->isEmpty()) return;
  try {
    export_transcript(path, format->toStdString(), target->toStdString());
    status_->setText("Експортовано: " + *target);
  } catch (const std::exception& e) {
    logger(LOG_MTG)->error("export failed: {}", e.what());
    dialogs_->error(this, "Dorlix", QString("Експорт не вдався: ") + qs(e.what()));
  }
}

void MeetingWindow::_toggle_collapse() {
  _collapsed = !_collapsed;
  card_holder_->setVisible(!_collapsed);
  // _collapsed must already hold its new value when update_mask runs, because the card's outline
  // is added only while the window is expanded.
  collapse_->setText(_collapsed ? "▴" : "▾");
  resize(WIDTH, _collapsed ? COLLAPSED_HEIGHT : HEIGHT);
  update_mask();
}

// isHidden reads the row's own flag. isVisible would also be false when only a parent is hidden.
void MeetingWindow::_toggle_options() { options_row_->setVisible(options_row_->isHidden()); }

void MeetingWindow::on_lang(int index) {
  const std::string label = lang_->itemText(index).toStdString();
  std::string code = code_for_label(LANG_OPTIONS, label, "auto");
  // The callback receives automatic detection as an empty string, not as "auto". The status line
  // reports the change only after the callback returns; an exception is shown there instead.
  if (code == "auto") code.clear();
  try {
    if (spec_.on_lang_change) spec_.on_lang_change(code);
    status_->setText(qs("Мова перемкнена: " + label));
  } catch (const std::exception& e) {
    status_->setText(qs(std::string("Помилка зміни мови: ") + e.what()));
  }
}

void MeetingWindow::on_crosstalk(int index) {
  const std::string label = crosstalk_->itemText(index).toStdString();
  try {
    if (spec_.on_crosstalk_change) spec_.on_crosstalk_change(code_for_label(CROSSTALK_OPTIONS, label, "smart"));
    status_->setText(qs("Crosstalk: " + label));
  } catch (const std::exception& e) {
    status_->setText(qs(std::string("Помилка зміни crosstalk: ") + e.what()));
  }
}

void MeetingWindow::on_recipe(int index) {
  const std::string label = recipe_->itemText(index).toStdString();
  // Passed on when no recipe carries the chosen label.
  std::string key = "default";
  for (const auto& recipe : recipes) {
    if (recipe.label == label) key = recipe.key;
  }
  try {
    if (spec_.on_recipe_change) spec_.on_recipe_change(key);
    status_->setText(qs("Тип summary: " + label));
  } catch (const std::exception& e) {
    status_->setText(qs(std::string("Помилка зміни типу: ") + e.what()));
  }
}

void MeetingWindow::closeEvent(QCloseEvent* event) {
  // The window manager's close does what the stop button does now: stop, wait, or close.
  if (gone_) {
    event->accept();
    return;
  }
  // Refused even for a finished window, because _on_stop_clicked then calls destroy(), which hides
  // and deletes it.
  event->ignore();
  _on_stop_clicked();
}

void MeetingWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  update_mask();
}

void MeetingWindow::update_mask() {
  // X11 has no colour key, so the rounded corners are cut out instead.
  if (layout()) layout()->activate();
  QPainterPath shape;
  shape.addRoundedRect(QRectF(bar_->geometry()), 22, 22);
  // The card's position is mapped to window coordinates because it may sit inside another widget.
  // The bar's geometry is used as it is, which holds only while the bar is a direct child of the
  // window.
  if (!_collapsed) shape.addRoundedRect(QRectF(QRect(card_->mapTo(this, QPoint(0, 0)), card_->size())), 18, 18);
  setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

bool MeetingWindow::eventFilter(QObject* watched, QEvent* event) {
  // The card settles its size after the window's resize, so the cut follows it.
  if ((watched == card_ || watched == bar_) && event->type() == QEvent::Resize) update_mask();
  if ((watched == transcript_ || watched == ai_out_) && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Returning true swallows the key, so typing cannot alter these two fields. The notes field is
    // not tested here and stays editable.
    return !read_only_key_passes(key->key(), key->modifiers());
  }
  if (event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Dragging replaces the missing title bar. With the window at (400, 24) and a press at (500,
    // 100) the offset is (100, 76); moving the pointer to (510, 100) puts the window at (410, 24).
    // The event is still passed on to the widget.
    if (mouse->button() == Qt::LeftButton) drag_offset_ = mouse->globalPosition().toPoint() - pos();
  } else if (event->type() == QEvent::MouseMove) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->buttons() & Qt::LeftButton) move(mouse->globalPosition().toPoint() - drag_offset_);
  }
  return QWidget::eventFilter(watched, event);
}

// Hands out no pointer, so the queue in the spec is the caller's way to reach the window. The
// window belongs to `root` and otherwise deletes itself through destroy(). `root` is captured as a
// plain pointer and must outlive the returned function.
MeetingWindowFactory meeting_window_factory(QWidget* root) {
  return [root](const MeetingWindowSpec& spec) {
    auto* window = new MeetingWindow(root, spec, summary_recipes());
    window->show();
    window->raise();
    window->activateWindow();
  };
}

}  // namespace dorlix
