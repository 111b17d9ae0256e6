#pragma once

// The pieces every page of the settings window is built from.

#include "core/json.h"

#include <QFont>
#include <QString>

#include <string>

class QFrame;
class QLabel;
class QWidget;

namespace dorlix::settings_rows {

QString qs(const std::string& text);
// A configuration value as its text field shows it: whole numbers without a decimal point.
QString value_text(const Json& value);
QString grouped(long long n);
QFrame* card(QWidget* parent = nullptr);
QLabel* label(const QString& text, int size = 12, QFont::Weight weight = QFont::Normal, const char* fg = "text");

}  // namespace dorlix::settings_rows
