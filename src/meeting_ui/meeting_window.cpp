#include "meeting_ui/meeting_window.h"

#include "core/log.h"
#include "core/threads.h"
#include "meeting_ui/live_transcript.h"
#include "meeting_ui/meeting_dialogs.h"
#include "meeting_ui/meeting_menus.h"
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
constexpr const char* NOTES_HINT =
    "Думки під час зустрічі — тези, поправки, ідеї.\nAI бере їх за основу для підсумку.\n\n";
constexpr const char* AI_HINT = "Постав питання про те, що зараз обговорюється.\n\n";

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString css(const char* name) { return qs(UI.at(name)); }

std::string now_hms() { return meeting_clock_hms(); }

QString button_css(const QString& fill, const QString& hover, const QString& text, int radius) {
  return QString("QPushButton { background: %1; color: %2; border: none; border-radius: %3px; padding: 0; }"
                 " QPushButton:hover { background: %4; } QPushButton:disabled { color: %5; }")
      .arg(fill, text)
      .arg(radius)
      .arg(hover, css("muted"));
}

QPushButton* make_button(const QString& text, QWidget* parent, int width, int height, int radius, int font_pt,
                         bool bold, const QString& fill, const QString& hover, const QString& color) {
  auto* button = new QPushButton(text, parent);
  if (width > 0) button->setFixedWidth(width);
  button->setFixedHeight(height);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::NoFocus);
  button->setFont(ui_font(font_pt, bold ? QFont::Bold : QFont::Normal));
  button->setStyleSheet(button_css(fill, hover, color, radius));
  return button;
}

QPushButton* bar_button(const QString& text, QWidget* parent, int width) {
  return make_button(text, parent, width, 38, 12, 13, true, "transparent", css("panel2"), css("muted"));
}

QTextEdit* make_text_area(QWidget* parent, const char* bg, const char* fg, bool read_only) {
  auto* field = new QTextEdit(parent);
  field->setAcceptRichText(false);
  field->setLineWrapMode(QTextEdit::WidgetWidth);
  field->setFont(ui_font(11));
  field->setFrameShape(QFrame::NoFrame);
  field->document()->setDocumentMargin(0);
  field->setStyleSheet(QString("QTextEdit { background: %1; color: %2; border: none; padding: 10px 12px; }"
                               " QScrollBar:vertical { background: %1; width: 10px; }"
                               " QScrollBar::handle:vertical { background: %3; border-radius: 4px; }"
                               " QScrollBar::handle:vertical:hover { background: %4; }")
                           .arg(css(bg), css(fg), css("panel2"), css("border")));
  if (read_only) {
    field->setReadOnly(true);
    field->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    field->setCursorWidth(0);
  } else {
    field->setCursorWidth(2);
    field->setUndoRedoEnabled(true);
  }
  return field;
}

void scroll_to_end(QTextEdit* field) { field->verticalScrollBar()->setValue(field->verticalScrollBar()->maximum()); }

}  // namespace

RecordingDot::RecordingDot(QWidget* parent) : QWidget(parent), color_(ui_color("danger")) { setFixedSize(12, 12); }

void RecordingDot::set_color(const QColor& color) {
  color_ = color;
  update();
}

void RecordingDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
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
  setAttribute(Qt::WA_QuitOnClose, false);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(KEY_COLOR));
  setPalette(p);
  started_.start();
  build();
  resize(WIDTH, HEIGHT);
  QScreen* screen = root && root->screen() ? root->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->geometry() : QRect(0, 0, WIDTH, HEIGHT);
  const int free_px = area.width() - WIDTH;
  move(area.x() + (free_px >= 0 ? free_px / 2 : -((-free_px + 1) / 2)), area.y() + 24);
  show_tab("transcript");

  pump_timer_ = new QTimer(this);
  pump_timer_->setSingleShot(true);
  connect(pump_timer_, &QTimer::timeout, this, [this] { _pump(); });
  pump_timer_->start(PUMP_MS);
  tick_timer_ = new QTimer(this);
  tick_timer_->setSingleShot(true);
  connect(tick_timer_, &QTimer::timeout, this, [this] { _tick(); });
  tick_timer_->start(TICK_MS);
}

MeetingWindow::~MeetingWindow() { events_->mark_gone(); }

void MeetingWindow::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // Bar.
  bar_ = new QFrame(this);
  bar_->setObjectName("bar");
  bar_->setFixedHeight(56);
  bar_->setStyleSheet(QString("#bar { background: %1; border: 1px solid %2; border-radius: 22px; }")
                          .arg(css("panel"), css("border")));
  auto* bar_wrap = new QHBoxLayout();
  bar_wrap->setContentsMargins(6, 6, 6, 8);
  bar_wrap->addWidget(bar_);
  outer->addLayout(bar_wrap);

  auto* row = new QHBoxLayout(bar_);
  row->setContentsMargins(8, 9, 8, 9);
  row->setSpacing(0);
  collapse_ = bar_button("▾", bar_, 44);
  connect(collapse_, &QPushButton::clicked, this, [this] { _toggle_collapse(); });
  row->addWidget(collapse_);
  row->addSpacing(8);
  dot_ = new RecordingDot(bar_);
  row->addWidget(dot_);
  row->addSpacing(6);
  timer_ = new QLabel("0:00", bar_);
  timer_->setFixedWidth(46);
  timer_->setFont(ui_font(12, QFont::Bold));
  timer_->setStyleSheet(QString("color: %1; background: transparent;").arg(css("text")));
  row->addWidget(timer_);
  row->addSpacing(8);
  auto* divider = new QFrame(bar_);
  divider->setFixedSize(1, 24);
  divider->setStyleSheet(QString("background: %1; border: none;").arg(css("border")));
  row->addWidget(divider);
  row->addSpacing(8);
  const std::pair<const char*, const char*> tab_labels[] = {
      {"transcript", "Транскрипт"}, {"notes", "Нотатки"}, {"ai", "AI"}};
  for (const auto& [key, label] : tab_labels) {
    auto* tab = make_button(label, bar_, 96, 38, 12, 12, false, "transparent", css("panel2"), css("muted"));
    tabs_[key] = tab;
    connect(tab, &QPushButton::clicked, this, [this, key = std::string(key)] { show_tab(key); });
    row->addSpacing(2);
    row->addWidget(tab);
    row->addSpacing(2);
  }
  row->addStretch(1);
  right_group_ = new QHBoxLayout();
  right_group_->setSpacing(4);
  hide_ = bar_button("—", bar_, 38);
  connect(hide_, &QPushButton::clicked, this, [this] { events_->hide(); });
  options_btn_ = bar_button("···", bar_, 38);
  connect(options_btn_, &QPushButton::clicked, this, [this] { _toggle_options(); });
  stop_ = make_button("■ Стоп", bar_, 84, 38, 12, 13, true, css("danger"), css("danger_h"), "#ffffff");
  connect(stop_, &QPushButton::clicked, this, [this] { _on_stop_clicked(); });
  right_group_->addWidget(hide_);
  right_group_->addWidget(options_btn_);
  right_group_->addWidget(stop_);
  row->addLayout(right_group_);

  // Card.
  card_ = new QFrame();
  card_->setObjectName("card");
  card_->setStyleSheet(QString("#card { background: %1; border: 1px solid %2; border-radius: 18px; }")
                           .arg(css("panel"), css("border")));
  // Collapsing hides the holder, so the card's margins go with it.
  card_holder_ = new QWidget(this);
  auto* card_wrap = new QHBoxLayout(card_holder_);
  card_wrap->setContentsMargins(6, 0, 6, 6);
  card_wrap->addWidget(card_);
  outer->addWidget(card_holder_, 1);
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  head_ = new QWidget(card_);
  head_->setFixedHeight(34);
  auto* head = new QHBoxLayout(head_);
  head->setContentsMargins(0, 0, 0, 0);
  head->setSpacing(4);
  status_ = new QLabel("Стартую…", head_);
  status_->setTextFormat(Qt::PlainText);
  status_->setFont(ui_font(11));
  status_->setStyleSheet(QString("color: %1; background: transparent;").arg(css("muted")));
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  head->addWidget(status_, 1);
  summary_btn_ = make_button("Підсумок", head_, 92, 28, 9, 11, false, css("panel2"), css("border"), css("text"));
  connect(summary_btn_, &QPushButton::clicked, this, [this] { _summary(); });
  export_ = make_button("Експорт", head_, 88, 28, 9, 12, false, css("panel2"), css("border"), css("text"));
  connect(export_, &QPushButton::clicked, this, [this] { _export(); });
  copy_ = make_button("Копіювати", head_, 88, 28, 9, 12, false, css("panel2"), css("border"), css("text"));
  connect(copy_, &QPushButton::clicked, this, [this] { _copy(); });
  head->addWidget(summary_btn_);
  head->addWidget(export_);
  head->addWidget(copy_);
  auto* head_wrap = new QHBoxLayout();
  head_wrap->setContentsMargins(16, 12, 16, 4);
  head_wrap->addWidget(head_);
  column->addLayout(head_wrap);

  options_row_ = new QWidget(card_);
  auto* options = new QHBoxLayout(options_row_);
  options->setContentsMargins(16, 2, 16, 6);
  options->setSpacing(6);
  const auto combo = [this](int width, const char* text_color) {
    auto* box = new QComboBox(options_row_);
    box->setFixedSize(width, 30);
    box->setFont(ui_font(11));
    box->setStyleSheet(QString("QComboBox { background: %1; color: %2; border: none; border-radius: 9px;"
                               " padding: 0 8px; } QComboBox::drop-down { background: %1; border: none; }"
                               " QComboBox::drop-down:hover { background: %3; }"
                               " QComboBox QAbstractItemView { background: %1; color: %4;"
                               " selection-background-color: %3; }")
                           .arg(css("panel2"), css(text_color), css("border"), css("text")));
    return box;
  };
  lang_ = combo(140, "text");
  for (const auto& [code, label] : LANG_OPTIONS) lang_->addItem(qs(label));
  lang_->setCurrentText(qs(label_for_code(LANG_OPTIONS, spec_.initial_lang.empty() ? "auto" : spec_.initial_lang, "uk")));
  crosstalk_ = combo(92, "text");
  for (const auto& [mode, label] : CROSSTALK_OPTIONS) crosstalk_->addItem(qs(label));
  crosstalk_->setCurrentText(qs(label_for_code(CROSSTALK_OPTIONS, spec_.initial_crosstalk, "smart")));
  recipe_ = combo(170, "accent");
  std::string recipe_label;
  for (const auto& recipe : recipes) {
    recipe_->addItem(qs(recipe.label));
    if (recipe.key == spec_.initial_recipe) recipe_label = recipe.label;
  }
  if (recipe_label.empty()) {
    for (const auto& recipe : recipes) {
      if (recipe.key == "default") recipe_label = recipe.label;
    }
  }
  recipe_->setCurrentText(qs(recipe_label));
  connect(lang_, &QComboBox::activated, this, [this](int i) { on_lang(i); });
  connect(crosstalk_, &QComboBox::activated, this, [this](int i) { on_crosstalk(i); });
  connect(recipe_, &QComboBox::activated, this, [this](int i) { on_recipe(i); });
  options->addWidget(lang_);
  options->addWidget(crosstalk_);
  options->addWidget(recipe_);
  options->addStretch(1);
  options_row_->hide();
  column->addWidget(options_row_);

  auto* body = new QVBoxLayout();
  body->setContentsMargins(10, 4, 10, 12);
  column->addLayout(body, 1);

  transcript_ = make_text_area(card_, "panel", "text", true);
  live_ = std::make_unique<LiveTranscript>(transcript_->document());
  notes_ = make_text_area(card_, "notes_bg", "notes_fg", false);
  notes_->setPlainText(NOTES_HINT);
  events_->set_notes_cache(notes_->toPlainText().trimmed().toStdString());

  auto* ai_area = new QWidget(card_);
  auto* ai_column = new QVBoxLayout(ai_area);
  ai_column->setContentsMargins(0, 0, 0, 0);
  ai_column->setSpacing(8);
  ai_out_ = make_text_area(ai_area, "panel", "text", true);
  append_ai(AI_HINT, false);
  ai_column->addWidget(ai_out_, 1);
  auto* ask_row = new QHBoxLayout();
  ask_row->setSpacing(8);
  question_ = new QLineEdit(ai_area);
  question_->setFixedHeight(40);
  question_->setFont(ui_font(12));
  question_->setPlaceholderText("Спитати про цю розмову…");
  question_->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                   " padding: 0 10px; }")
                               .arg(css("panel2"), css("text"), css("border")));
  connect(question_, &QLineEdit::returnPressed, this, [this] { _ask(); });
  send_ = make_button("▶", ai_area, 48, 40, 12, 14, true, css("accent"), css("accent_h"), css("on_accent"));
  connect(send_, &QPushButton::clicked, this, [this] { _ask(); });
  ask_row->addWidget(question_, 1);
  ask_row->addWidget(send_);
  ai_column->addLayout(ask_row);

  areas_ = {{"transcript", transcript_}, {"notes", notes_}, {"ai", ai_area}};
  for (auto& [key, area] : areas_) body->addWidget(area);

  for (QTextEdit* field : {transcript_, ai_out_}) field->installEventFilter(this);
  for (QWidget* grip : std::initializer_list<QWidget*>{bar_, dot_, timer_, card_, head_, status_}) {
    grip->installEventFilter(this);
  }
}

std::string MeetingWindow::get_transcript_text() const { return transcript_->toPlainText().toStdString(); }

void MeetingWindow::_pump() {
  if (gone_) return;
  for (const MeetingEvent& event : events_->take_all()) {
    try {
      handle(event);
    } catch (const std::exception& e) {
      logger(LOG_MTG)->error("вікно зустрічі: збій обробки '{}': {}", event.kind, e.what());
    } catch (...) {
      logger(LOG_MTG)->error("вікно зустрічі: збій обробки '{}'", event.kind);
    }
    if (gone_) return;
  }
  events_->set_notes_cache(notes_->toPlainText().trimmed().toStdString());
  pump_timer_->start(PUMP_MS);
}

void MeetingWindow::handle(const MeetingEvent& event) {
  const std::string& kind = event.kind;
  if (kind == "line" && event.a == "AI") {
    append_ai(qs(event.c) + "\n\n", QString::fromStdString(event.c).startsWith(QStringLiteral("❓")));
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
  if (!cabinet_url.empty() && !cabinet_) {
    cabinet_ = make_button("Кабінет", bar_, 84, 38, 12, 12, true, css("accent"), css("accent_h"), css("on_accent"));
    connect(cabinet_, &QPushButton::clicked, this, [url = cabinet_url] { shell_open(url); });
    right_group_->insertWidget(right_group_->indexOf(stop_), cabinet_);
  }
  show();
  raise();
  activateWindow();
}

void MeetingWindow::destroy() {
  if (gone_) return;
  gone_ = true;
  events_->mark_gone();
  pump_timer_->stop();
  tick_timer_->stop();
  hide();
  deleteLater();
}

void MeetingWindow::_tick() {
  if (finished_ || gone_) return;
  if (stopped_) {
    dot_->set_color(ui_color("warn"));
    return;
  }
  const long long seconds = started_.elapsed() / 1000;
  timer_->setText(qs(timer_text(seconds)));
  const std::string color = pulse_color(seconds);
  dot_->set_color(color.front() == '#' ? QColor(qs(color)) : ui_color(color));
  tick_timer_->start(TICK_MS);
}

void MeetingWindow::show_tab(const std::string& tab) {
  _tab = tab;
  for (auto& [key, button] : tabs_) {
    const bool chosen = key == tab;
    button->setStyleSheet(button_css(chosen ? css("panel2") : "transparent", css("panel2"),
                                     chosen ? css("text") : css("muted"), 12));
  }
  for (auto& [key, area] : areas_) area->setVisible(key == tab);
}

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
  _tick();
  if (spec_.on_stop) start_background("meeting-stop", spec_.on_stop);
}

void MeetingWindow::_ask() {
  const QString question = question_->text().trimmed();
  if (question.isEmpty()) return;
  question_->clear();
  const std::string transcript = get_transcript_text();
  const std::string notes = events_->get_notes_text();
  events_->add_line("AI", now_hms(), "❓ " + question.toStdString() + "\n… думаю...");
  if (!spec_.on_ask) return;
  start_background("meeting-ask", [ask = spec_.on_ask, q = question.toStdString(), transcript, notes] {
    ask(q, transcript, notes);
  });
}

void MeetingWindow::_summary() {
  const std::string transcript = get_transcript_text();
  const std::string notes = events_->get_notes_text();
  summary_btn_->setEnabled(false);
  summary_btn_->setText("…");
  events_->add_line("AI", now_hms(), "… роблю summary...");
  start_background("meeting-summary", [summarize = spec_.on_summary, events = events_, transcript, notes] {
    struct Enable {
      MeetingEvents& events;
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
  collapse_->setText(_collapsed ? "▴" : "▾");
  resize(WIDTH, _collapsed ? COLLAPSED_HEIGHT : HEIGHT);
  update_mask();
}

void MeetingWindow::_toggle_options() { options_row_->setVisible(options_row_->isHidden()); }

void MeetingWindow::on_lang(int index) {
  const std::string label = lang_->itemText(index).toStdString();
  std::string code = code_for_label(LANG_OPTIONS, label, "auto");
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
  if (!_collapsed) shape.addRoundedRect(QRectF(QRect(card_->mapTo(this, QPoint(0, 0)), card_->size())), 18, 18);
  setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

bool MeetingWindow::eventFilter(QObject* watched, QEvent* event) {
  // The card settles its size after the window's resize, so the cut follows it.
  if ((watched == card_ || watched == bar_) && event->type() == QEvent::Resize) update_mask();
  if ((watched == transcript_ || watched == ai_out_) && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    return !read_only_key_passes(key->key(), key->modifiers());
  }
  if (event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) drag_offset_ = mouse->globalPosition().toPoint() - pos();
  } else if (event->type() == QEvent::MouseMove) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->buttons() & Qt::LeftButton) move(mouse->globalPosition().toPoint() - drag_offset_);
  }
  return QWidget::eventFilter(watched, event);
}

MeetingWindowFactory meeting_window_factory(QWidget* root) {
  return [root](const MeetingWindowSpec& spec) {
    auto* window = new MeetingWindow(root, spec, summary_recipes());
    window->show();
    window->raise();
    window->activateWindow();
  };
}

}  // namespace dorlix
