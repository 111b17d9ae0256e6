#pragma once

#include <QFont>
#include <QString>

#include <map>
#include <string>

class QApplication;
class QColor;

namespace dorlix {

// The GUI palette every window except the overlay takes its colours from, by name ("bg", "panel", ...).
extern const std::map<std::string, std::string> UI;
// The colour of a `UI` name; throws std::out_of_range for a name not in the palette.
QColor ui_color(const std::string& name);
// The same colour as text for a style sheet.
QString ui_css(const std::string& name);

inline constexpr const char* FONT_UI = "Segoe UI";
inline constexpr const char* FONT_MONO = "Consolas";

// The first family of `wanted` that is installed, else `fallback`; the Windows
// families do not exist on Linux, so each comes with a close Linux family after it.
QString installed_family(const QStringList& wanted, const QString& fallback);

// `FONT_UI` (or the closest installed family) at a point size and weight.
QFont ui_font(int size_pt = 12, QFont::Weight weight = QFont::Normal);
// Keys, model names and paths.
QFont mono_font(int size_pt = 12);

// Fusion style, the dark palette built from `UI` and `ui_font` for every window of the application.
void apply_theme(QApplication& app);

}  // namespace dorlix
