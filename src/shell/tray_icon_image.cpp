/*
 * Paints the tray picture from three shapes, a coloured disc with a white head and stem on it, in
 * 64-grid coordinates that the painter scales to the wanted size.
 */
#include "shell/tray_icon_image.h"

#include <QColor>
#include <QPainter>
#include <QRectF>

namespace dorlix {

namespace {

// Boxes are given with inclusive corners, so a box from 8 to 56 covers 49 pixels.
QRectF inclusive_box(double left, double top, double right, double bottom) {
  return QRectF(left, top, right - left + 1, bottom - top + 1);
}

}  // namespace

QImage tray_icon_image(bool recording, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // At size 32 the factor is 0.5, so the 49-unit disc comes out 24.5 pixels wide.
  painter.scale(size / 64.0, size / 64.0);
  painter.setPen(Qt::NoPen);

  painter.setBrush(recording ? QColor(220, 60, 60) : QColor(90, 160, 255));
  painter.drawEllipse(inclusive_box(8, 8, 56, 56));

  painter.setBrush(QColor(255, 255, 255, 230));
  painter.drawEllipse(inclusive_box(24, 18, 40, 40));
  painter.drawRect(inclusive_box(30, 40, 34, 50));
  // Painting must be over before the finished image is converted.
  painter.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace dorlix
