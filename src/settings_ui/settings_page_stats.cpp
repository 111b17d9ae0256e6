/*
 * Builds the statistics page from one Stats value, computed afresh on each visit: a card with
 * words, time saved and level, a row of number tiles, a chart of words per day and two buttons.
 * The same value feeds a plain text summary kept in stats_summary_, so what the copy button puts
 * on the clipboard matches the numbers on screen. Nothing here changes a setting.
 */
#include "settings_ui/settings_window.h"

#include "history/stats.h"
#include "platform/clipboard.h"
#include "settings_ui/settings_rows.h"
#include "settings_ui/word_chart.h"
#include "shell/shell_host.h"
#include "shell/theme.h"

#include <QDate>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace dorlix {

using namespace settings_rows;

void SettingsWindow::build_stats() {
  // The date is read once and given to both compute_stats and the chart, so a page built around
  // midnight cannot mix two days.
  const QDate today = QDate::currentDate();
  const Stats s = compute_stats(host_.shell_store(), today);
  QString sub = "Активних днів: " + QString::number(s.days_active);
  // The optional dates and levels in Stats are tested before they are dereferenced; an absent one
  // just leaves its text out.
  if (s.first_date) sub += "   ·   з " + qs(*s.first_date);
  _title("Статистика", sub);

  auto* main = card();
  auto* layout = new QVBoxLayout(main);
  QLabel* words = label(grouped(s.words), 38, QFont::Bold);
  words->setObjectName("stats_words");
  layout->addWidget(words);
  layout->addWidget(label("слів надиктовано", 12, QFont::Normal, "muted"));
  layout->addWidget(
      label("Dorlix зекономив тобі " + qs(format_duration(s.saved_seconds)) + " набору", 12, QFont::Normal, "accent"));
  auto* level_row = new QHBoxLayout();
  // level_index counts from zero, so index 0 is shown as level 1.
  level_row->addWidget(label("Рівень " + QString::number(s.level_index + 1) + ": " + qs(s.level)));
  level_row->addStretch(1);
  if (s.next_level)
    level_row->addWidget(
        label("ще " + grouped(s.to_next) + " слів до «" + qs(*s.next_level) + "»", 11, QFont::Normal, "muted"));
  layout->addLayout(level_row);
  auto* bar = new QProgressBar();
  bar->setObjectName("stats_progress");
  bar->setFixedHeight(8);
  bar->setTextVisible(false);
  // A range of 1000 steps lets the bar move by tenths of a percent: a progress of 0.4567 becomes
  // 457.
  bar->setRange(0, 1000);
  // The lower clamp keeps a sliver of the bar visible at the start: a progress of 0 is drawn as 10
  // of 1000. Values above 1 fill the bar.
  bar->setValue(static_cast<int>(std::lround(std::clamp(s.progress, 0.01, 1.0) * 1000)));
  layout->addWidget(bar);
  body_->addWidget(main);

  auto* tiles = new QHBoxLayout();
  // Builds one card and appends it to the row. Capturing tiles by reference works because the
  // lambda is called only within this method. Equal stretch factors share the width between the
  // cards, and the object name lets a tile's value be found with findChild.
  const auto tile = [&tiles](const QString& value, const QString& caption, const char* fg, const QString& name) {
    auto* t = card();
    auto* l = new QVBoxLayout(t);
    QLabel* v = label(value, 19, QFont::Bold, fg);
    v->setObjectName(name);
    l->addWidget(v);
    l->addWidget(label(caption, 10, QFont::Normal, "muted"));
    tiles->addWidget(t, 1);
  };
  tile(QString::number(s.cpm), "Знаків/хв", "text", "stats_cpm");
  // A streak of zero is muted; a running one gets the highlight colour.
  tile(QString::number(s.streak) + " дн.", "Серія", s.streak ? "warn" : "muted", "stats_streak");
  tile(QString::number(s.today_words) + " слів", "Сьогодні", "text", "stats_today");
  tile(QString::number(s.dictations), "Диктувань", "text", "stats_dictations");
  body_->addLayout(tiles);

  auto* chart = new WordChart(s.day_words, today);
  chart->setObjectName("stats_chart");
  QLabel* caption = label("Слова по днях", 11, QFont::Normal, "muted");
  caption->setVisible(chart->highest() > 0);
  body_->addWidget(caption);
  body_->addWidget(chart);

  if (s.best_day)
    _note("Найпродуктивніший день: " + qs(s.best_day->date) + " — " + QString::number(s.best_day->words) + " слів");

  // Five lines joined by line breaks. They live in a member because the copy handler runs after
  // this method has returned; building the page again replaces them.
  stats_summary_ =
      QStringList{"Dorlix · моя статистика",
                  QString::number(s.words) + " слів надиктовано за " + QString::number(s.dictations) + " разів",
                  "Зекономлено " + qs(format_duration(s.saved_seconds)) + " набору",
                  "Рівень " + QString::number(s.level_index + 1) + ": " + qs(s.level),
                  "Швидкість: " + QString::number(s.cpm) + " знаків/хв · серія " + QString::number(s.streak) + " дн."}
          .join('\n');
  auto* row = new QWidget();
  row->setLayout(new QHBoxLayout());
  _btn(
      row, "📋  Скопіювати підсумок",
      [this] {
        set_clipboard_text(stats_summary_.toStdString());
        _flash("Підсумок скопійовано в буфер");
      },
      true);
  // Refreshing goes through show_section, which builds a whole new page and so reads the store
  // again.
  _btn(row, "Оновити", [this] { show_section("stats"); });
  row->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding));
  body_->addWidget(row);
}

}  // namespace dorlix
