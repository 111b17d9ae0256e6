#include "meeting_ui/meeting_window.h"

#include "meeting_ui/live_transcript.h"
#include "meeting_ui/meeting_menus.h"
#include "meeting_ui/widget_style.h"
#include "shell/theme.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTextEdit>
#include <QVBoxLayout>

namespace dorlix {
namespace {

// notes_without_hint() derives its filter from this text, so rewording the hint needs no second
// edit. The trailing line breaks leave an empty line to type on.
constexpr const char* NOTES_HINT =
    "Думки під час зустрічі — тези, поправки, ідеї.\nAI бере їх за основу для підсумку.\n\n";
constexpr const char* AI_HINT = "Постав питання про те, що зараз обговорюється.\n\n";

}  // namespace

// Compares whole lines after trimming, so indentation does not hide a hint line, and a line with
// anything added to the hint is kept in full. The untouched field splits into two hint lines and
// two blank ones; the blanks survive the filter and the final trim reduces them to an empty
// result.
std::string notes_without_hint(const QString& text) {
  static const QStringList hint_lines = [] {
    QStringList lines;
    for (const QString& line : QString::fromUtf8(NOTES_HINT).split(u'\n')) {
      // Blank lines must stay out of the list, or the filter below would also drop the empty lines
      // between the user's paragraphs.
      if (!line.trimmed().isEmpty()) lines << line.trimmed();
    }
    return lines;
  }();
  QStringList kept;
  for (const QString& line : text.split(u'\n')) {
    if (!hint_lines.contains(line.trimmed())) kept << line;
  }
  return kept.join(u'\n').trimmed().toStdString();
}

void MeetingWindow::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // Bar.
  bar_ = new QFrame(this);
  bar_->setObjectName("bar");
  bar_->setFixedHeight(56);
  bar_->setStyleSheet(
      QString("#bar { background: %1; border: 1px solid %2; border-radius: 22px; }").arg(css("panel"), css("border")));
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
  card_->setStyleSheet(
      QString("#card { background: %1; border: 1px solid %2; border-radius: 18px; }").arg(css("panel"), css("border")));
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
  lang_->setCurrentText(
      qs(label_for_code(LANG_OPTIONS, spec_.initial_lang.empty() ? "auto" : spec_.initial_lang, "uk")));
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
  events_->set_notes_cache(notes_without_hint(notes_->toPlainText()));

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

}  // namespace dorlix
