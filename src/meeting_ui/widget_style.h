#pragma once

#include <QString>

#include <string>

class QPushButton;
class QTextEdit;
class QWidget;

namespace dorlix {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// The meeting window's widgets, styled from the `UI` palette.
QString css(const char* ui_name);
QString button_css(const QString& fill, const QString& hover, const QString& text, int radius);
QPushButton* make_button(const QString& text, QWidget* parent, int width, int height, int radius, int font_pt,
                         bool bold, const QString& fill, const QString& hover, const QString& color);
// The bar's transparent buttons.
QPushButton* bar_button(const QString& text, QWidget* parent, int width);
// A text area of the card; read-only ones show no insertion cursor.
QTextEdit* make_text_area(QWidget* parent, const char* bg, const char* fg, bool read_only);

}  // namespace dorlix
