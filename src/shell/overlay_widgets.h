#pragma once

// The painted parts of the overlay's pill.

#include "shell/overlay_model.h"

#include <QColor>
#include <QLabel>
#include <QWidget>

#include <functional>

namespace dorlix {

// A filled 8 px circle inside a 12 px square.
class DotView : public QWidget {
 public:
  explicit DotView(QWidget* parent);
  void set_color(const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

// BARS bars, each centred on the middle line; heights from the wave's levels.
class WaveView : public QWidget {
 public:
  WaveView(const Wave& wave, QWidget* parent);
  void set_color(const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const Wave& wave_;
  QColor color_;
};

// The gear: lights up under the mouse, a left click runs `on_click`.
class GearLabel : public QLabel {
 public:
  GearLabel(std::function<void()> on_click, QWidget* parent);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void set_text_color(const char* color);
  std::function<void()> on_click_;
};

}  // namespace dorlix
