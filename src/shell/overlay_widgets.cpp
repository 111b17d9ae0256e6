/*
 * Paints the pill's dot and bars and handles the mouse on its gear. The two painted views keep a
 * colour of their own and schedule a repaint when it is set. The bars hold no levels: each paint
 * reads them afresh from the shared Wave, so whoever advances it must call update() on the view as
 * well.
 */
#include "shell/overlay_widgets.h"

#include "shell/theme.h"

#include <QMouseEvent>
#include <QPainter>

namespace dorlix {
namespace {
constexpr const char* GEAR_COLOR = "#5a6069";
constexpr const char* GEAR_HOVER_COLOR = "#e5e9ef";
}  // namespace

DotView::DotView(QWidget* parent) : QWidget(parent), color_(kind_colors("idle").foreground) {
  setObjectName("dot");
  setFixedSize(12, 12);
}

void DotView::set_color(const QColor& color) {
  color_ = color;
  update();
}

void DotView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(QRectF(2, 2, 8, 8));
}

// The wave is stored as a reference, so it must outlive this view.
WaveView::WaveView(const Wave& wave, QWidget* parent)
    : QWidget(parent), wave_(wave), color_(kind_colors("idle").foreground) {
  setObjectName("wave");
  // 13 * (3 + 3) gives 78 px, which includes a 3 px gap after the last bar.
  setFixedSize(BARS * (BAR_W + BAR_GAP), WAVE_H);
}

void WaveView::set_color(const QColor& color) {
  color_ = color;
  update();
}

void WaveView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const double middle = WAVE_H / 2.0;
  for (int i = 0; i < BARS; ++i) {
    const double h = bar_half_height(wave_.levels()[i]);
    painter.fillRect(QRectF((BAR_W + BAR_GAP) * i, middle - h, BAR_W, 2 * h), color_);
  }
}

GearLabel::GearLabel(std::function<void()> on_click, QWidget* parent)
    : QLabel(QString::fromUtf8("⚙"), parent), on_click_(std::move(on_click)) {
  setObjectName("gear");
  setFont(ui_font(12));
  setCursor(Qt::PointingHandCursor);
  set_text_color(GEAR_COLOR);
}

void GearLabel::set_text_color(const char* color) {
  QPalette p = palette();
  p.setColor(QPalette::WindowText, QColor(color));
  setPalette(p);
}

void GearLabel::mousePressEvent(QMouseEvent* event) {
  // Runs on the press, not the release; with an empty callback the click has no effect here.
  if (event->button() == Qt::LeftButton && on_click_) on_click_();
  QLabel::mousePressEvent(event);
}

void GearLabel::enterEvent(QEnterEvent* event) {
  set_text_color(GEAR_HOVER_COLOR);
  QLabel::enterEvent(event);
}

void GearLabel::leaveEvent(QEvent* event) {
  set_text_color(GEAR_COLOR);
  QLabel::leaveEvent(event);
}

}  // namespace dorlix
