/*
 * Holds the named colours, picks fonts that exist on the machine and applies both to the whole
 * application. Colours are looked up by name in one map, as a QColor for palettes or as text for
 * style sheets. apply_theme builds on the other helpers: it sets the style, fills a palette from
 * the map and installs the default font. Font lookups read Qt's font database, so they need the
 * application object to exist first.
 */
#include "shell/theme.h"

#include <QApplication>
#include <QColor>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

namespace dorlix {

const std::map<std::string, std::string> UI = {
    {"bg", "#0e1116"},        {"panel", "#151a21"},    {"panel2", "#1d242e"},   {"border", "#2a3341"},
    {"muted", "#8b95a6"},     {"text", "#e9edf4"},     {"accent", "#3ddc97"},   {"accent_h", "#5fe8ab"},
    {"on_accent", "#062019"}, {"blue", "#7fb2ff"},     {"ai", "#c9a6ff"},       {"warn", "#ffd166"},
    {"danger", "#e5484d"},    {"danger_h", "#c73a3f"}, {"notes_bg", "#14201a"}, {"notes_fg", "#cfe8d8"},
};

QColor ui_color(const std::string& name) { return QColor(QString::fromStdString(UI.at(name))); }

QString ui_css(const std::string& name) { return QString::fromStdString(UI.at(name)); }

QString installed_family(const QStringList& wanted, const QString& fallback) {
  const QStringList installed = QFontDatabase::families();
  for (const QString& family : wanted) {
    // The match ignores case, and the order of `wanted` decides: with only Noto Sans and DejaVu
    // Sans installed, ui_font gets Noto Sans.
    if (installed.contains(family, Qt::CaseInsensitive)) return family;
  }
  return fallback;
}

QFont ui_font(int size_pt, QFont::Weight weight) {
  const QString family = installed_family({FONT_UI, "Noto Sans", "DejaVu Sans"},
                                          QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  QFont font(family, size_pt, weight);
  return font;
}

QFont mono_font(int size_pt) {
  const QString family = installed_family({FONT_MONO, "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono"},
                                          QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  QFont font(family, size_pt);
  // Guides Qt to another fixed-width font should the family fail to match.
  font.setStyleHint(QFont::Monospace);
  return font;
}

void apply_theme(QApplication& app) {
  // Fusion paints its controls from the palette, which native styles may partly ignore.
  app.setStyle(QStyleFactory::create("Fusion"));

  QPalette p;
  const QColor bg = ui_color("bg"), panel = ui_color("panel"), panel2 = ui_color("panel2");
  const QColor text = ui_color("text"), muted = ui_color("muted"), accent = ui_color("accent");
  p.setColor(QPalette::Window, bg);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, panel2);
  p.setColor(QPalette::AlternateBase, panel);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::PlaceholderText, muted);
  p.setColor(QPalette::Button, panel2);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, ui_color("danger"));
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, ui_color("on_accent"));
  p.setColor(QPalette::ToolTipBase, panel);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Link, accent);
  p.setColor(QPalette::LinkVisited, ui_color("accent_h"));
  p.setColor(QPalette::Light, ui_color("border"));
  p.setColor(QPalette::Midlight, ui_color("border"));
  p.setColor(QPalette::Mid, panel2);
  p.setColor(QPalette::Dark, panel);
  p.setColor(QPalette::Shadow, QColor("#000000"));
  // setColor without a group writes the active, inactive and disabled groups alike, so the muted
  // disabled text has to be set after those calls.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, muted);
  }
  app.setPalette(p);
  app.setFont(ui_font());
}

}  // namespace dorlix
