/*
 * Turns word counts keyed by date into a small bar chart. The constructor does the counting once,
 * filling `bars_` with one value per day and `highest_` with the largest; painting only reads
 * them. `bar_rect` scales a bar against `highest_` inside `plot_area`, so bars follow the widget's
 * current width.
 */
#include "settings_ui/word_chart.h"

#include "shell/theme.h"

#include <QPainter>

#include <algorithm>

namespace dorlix {
namespace {
constexpr int LABEL_H = 16;
constexpr int BASELINE_H = 1;
constexpr int GAP = 2;
}  // namespace

WordChart::WordChart(const std::map<std::string, long long>& day_words, QDate today, QWidget* parent)
    : QWidget(parent) {
  // Both ends count, hence the minus one: with today on 31 March the window starts on 2 March, 30
  // days in all.
  QDate first = today.addDays(-(DAYS_SHOWN - 1));
  if (!day_words.empty()) {
    // The map sorts its keys as text, which for yyyy-MM-dd is date order, so the first key is the
    // earliest day. A key that does not parse leaves the full window.
    const QDate earliest = QDate::fromString(QString::fromStdString(day_words.begin()->first), "yyyy-MM-dd");
    // A later first day shortens the chart: 20 to 31 March gives 12 bars. The cap at today keeps
    // at least one bar when the earliest key lies in the future.
    if (earliest.isValid() && earliest > first) first = std::min(earliest, today);
  }
  first_day_ = first;
  for (QDate day = first; day <= today; day = day.addDays(1)) {
    auto it = day_words.find(day.toString("yyyy-MM-dd").toStdString());
    bars_.push_back(it == day_words.end() ? 0 : it->second);
  }
  highest_ = bars_.empty() ? 0 : *std::max_element(bars_.begin(), bars_.end());
  setFixedHeight(120);
  setVisible(highest_ > 0);
}

// At the fixed height of 120 this leaves rows 16 to 117, 102 pixels, with the baseline on row 118.
QRect WordChart::plot_area() const { return rect().adjusted(0, LABEL_H, 0, -BASELINE_H - 1); }

QRect WordChart::bar_rect(int index) const {
  const QRect area = plot_area();
  const int n = static_cast<int>(bars_.size());
  if (n == 0 || highest_ <= 0 || index < 0 || index >= n) return {};
  const double slot = static_cast<double>(area.width()) / n;
  const int left = area.left() + static_cast<int>(index * slot);
  // With 300 pixels and 30 bars a slot is 10 and a bar 8 wide; narrow slots still get one pixel.
  const int width = std::max(1, static_cast<int>(slot) - GAP);
  // Rounds down: 50 words against a highest of 200 gives 25 of 102 pixels, and 1 word gives 0, so
  // nothing is drawn.
  const int height = static_cast<int>(static_cast<double>(area.height()) * bars_[index] / highest_);
  return QRect(left, area.bottom() - height + 1, width, height);
}

void WordChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = plot_area();
  painter.fillRect(QRect(area.left(), area.bottom() + 1, area.width(), BASELINE_H), ui_color("border"));
  for (int i = 0; i < static_cast<int>(bars_.size()); ++i) {
    // The constructor fills the days up to today, so the last bar is today's.
    const bool today = i + 1 == static_cast<int>(bars_.size());
    painter.fillRect(bar_rect(i), ui_color(today ? "accent_h" : "accent"));
  }
  painter.setPen(ui_color("muted"));
  painter.setFont(ui_font(9));
  painter.drawText(QRect(0, 0, width(), LABEL_H), Qt::AlignLeft | Qt::AlignVCenter, QString::number(highest_));
}

}  // namespace dorlix
