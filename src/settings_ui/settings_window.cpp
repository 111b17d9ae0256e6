/*
 * Runs the settings window: a menu at the left, one section page in a scroll area, and a bottom
 * bar with a message line. show_section discards the current page and lets a builder fill a new
 * one through body_. Scalar settings are registered in vars_ with bind and updated with set_bound;
 * they outlive the page, so edits made in one section are still saved from another. The two text
 * areas are read directly by save(), which converts everything, writes the configuration and
 * reports through _flash.
 */
#include "settings_ui/settings_window.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "settings_ui/settings_rows.h"
#include "shell/shell_host.h"
#include "shell/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace dorlix {
namespace {

constexpr int FLASH_MS = 4000;

// A menu entry. The key links the button, menu_ and the branch taken in show_section.
struct Section {
  const char* key;
  const char* menu;
  const char* title;
};
// The array order is the menu order. A new key needs its own branch in show_section, or it opens
// the about page.
const Section SECTIONS[] = {
    {"general", "⚙️  Загальні", "Загальні"},
    {"engine", "🧠  Рушій", "Рушій транскрипції"},
    {"dict", "📖  Словник", "Словник власних назв"},
    {"repl", "🔁  Заміни", "Буквальні заміни"},
    {"styles", "✨  Стилі тексту", "Стилі тексту"},
    {"history", "📜  Історія", "Історія диктувань"},
    {"cloud", "☁️  Хмара", "Хмара"},
    {"stats", "📊  Статистика", "Статистика"},
    {"about", "ℹ️  Про програму", "Dorlix"},
};

}  // namespace

using namespace settings_rows;

// Builds the fixed frame once; only the page inside scroll_ changes later. The menu, scroll_ and
// flash_ must exist before the first show_section at the end, which styles the menu and puts a
// page into scroll_.
SettingsWindow::SettingsWindow(QWidget* root, ShellHost& host) : QWidget(root, Qt::Window), host_(host) {
  // Closing destroys the window, so whoever creates it with new does not delete it, and pointers
  // to it must not be kept past the close.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Dorlix · Налаштування");
  resize(960, 700);
  setMinimumSize(860, 600);
  setAutoFillBackground(true);
  setStyleSheet(QString("SettingsWindow { background: %1; }").arg(ui_css("bg")));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* middle = new QHBoxLayout();
  middle->setSpacing(0);
  outer->addLayout(middle, 1);

  auto* side = new QFrame();
  side->setFixedWidth(224);
  side->setStyleSheet(QString("background: %1;").arg(ui_css("panel")));
  auto* side_layout = new QVBoxLayout(side);
  side_layout->setContentsMargins(12, 18, 12, 12);
  side_layout->addWidget(label("Dorlix", 20, QFont::Bold, "accent"));
  side_layout->addWidget(label("налаштування", 11, QFont::Normal, "muted"));
  side_layout->addSpacing(12);
  for (const auto& section : SECTIONS) {
    auto* item = new QPushButton(section.menu);
    item->setFixedHeight(38);
    item->setFont(ui_font(12));
    const std::string key = section.key;
    connect(item, &QPushButton::clicked, this, [this, key] { show_section(key); });
    side_layout->addWidget(item);
    menu_[key] = item;
  }
  side_layout->addStretch(1);
  middle->addWidget(side);

  scroll_ = new QScrollArea();
  // Lets the page follow the width and height of the viewport instead of keeping its own size.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  middle->addWidget(scroll_, 1);

  auto* bottom = new QFrame();
  bottom->setFixedHeight(62);
  bottom->setStyleSheet(QString("background: %1;").arg(ui_css("panel")));
  auto* bottom_layout = new QHBoxLayout(bottom);
  bottom_layout->setContentsMargins(18, 0, 18, 0);
  flash_ = label("", 12);
  bottom_layout->addWidget(flash_, 1);
  _btn(bottom, "Закрити", [this] { close(); });
  _btn(
      bottom, "💾  Зберегти", [this] { save(); }, true);
  outer->addWidget(bottom);

  show_section("general");
}

// Registers a value or overwrites the earlier one. Reopening a section therefore drops its unsaved
// edits, as its builder binds the configuration's value again. An existing key keeps its place,
// and the order matters because apply_bound_values stops at the first bad value.
void SettingsWindow::bind(const std::string& key, BoundValue::Kind kind, Json value) {
  for (auto& [name, bound] : vars_) {
    if (name == key) {
      bound = {kind, std::move(value)};
      return;
    }
  }
  vars_.emplace_back(key, BoundValue{kind, std::move(value)});
}

// Changes the value and keeps the kind given to bind. A key that was not bound is ignored, so a
// builder must call bind before its control can report edits.
void SettingsWindow::set_bound(const std::string& key, Json value) {
  for (auto& [name, bound] : vars_) {
    if (name == key) {
      bound.value = std::move(value);
      return;
    }
  }
}

// Returns nullptr for a key without a control on this page and also for a control already
// destroyed, since the map holds QPointers.
QWidget* SettingsWindow::control(const std::string& key) const {
  auto it = controls_.find(key);
  return it == controls_.end() ? nullptr : it->second.data();
}

// Searches the whole window, menu and bottom bar included, and needs the exact caption with its
// emoji. With equal captions the first one found is returned.
QPushButton* SettingsWindow::button(const QString& text) const {
  for (auto* b : findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Gives an empty string when the key has no control or the control is not a line edit, so the
// result alone does not tell a missing field from an empty one.
QString SettingsWindow::field_text(const std::string& key) const {
  if (auto* edit = qobject_cast<QLineEdit*>(control(key))) return edit->text();
  return {};
}

void SettingsWindow::show_section(const std::string& key) {
  section_ = key;
  for (auto& [name, item] : menu_) {
    const bool active = name == key;
    item->setStyleSheet(
        QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; "
                "text-align: left; padding-left: 12px; }")
            .arg(active ? ui_css("panel2") : "transparent", active ? ui_css("accent") : ui_css("text")));
  }
  // Must come before the builder runs, because the builder fills the map with the new page's
  // controls.
  controls_.clear();
  if (content_) content_->deleteLater();
  content_ = new QWidget();
  // Its own fill, so the page stays dark whatever palette the application has.
  QPalette page = content_->palette();
  page.setColor(QPalette::Window, ui_color("bg"));
  content_->setPalette(page);
  content_->setAutoFillBackground(true);
  // The builders append to whatever body_ points to, so it has to be the new page's layout before
  // one of them is called.
  body_ = new QVBoxLayout(content_);
  body_->setContentsMargins(22, 18, 14, 18);
  body_->setSpacing(6);
  if (key == "general")
    build_general();
  else if (key == "engine")
    build_engine();
  else if (key == "dict")
    build_dict();
  else if (key == "repl")
    build_repl();
  else if (key == "styles")
    build_styles();
  else if (key == "history")
    build_history();
  else if (key == "cloud")
    build_cloud();
  else if (key == "stats")
    build_stats();
  else
    build_about();
  // The stretch takes the leftover height, so the rows of a short page stay at the top.
  body_->addStretch(1);
  // QScrollArea expects the page to have its layout before this call, so it comes last. It takes
  // ownership of the new page and destroys the one it held, which also clears QPointers into the
  // old page, such as words_area_.
  scroll_->setWidget(content_);
}

void SettingsWindow::_flash(const QString& message, const QString& color) {
  flash_->setText(message);
  flash_->setStyleSheet(QString("color: %1; background: transparent;").arg(color.isEmpty() ? ui_css("accent") : color));
  // Each message clears itself; a newer one may be wiped by an older timer, as before.
  QPointer<QLabel> line(flash_);
  // With this as the context object the timer is dropped if the window is destroyed first.
  QTimer::singleShot(FLASH_MS, this, [line] {
    if (line) line->clear();
  });
}

// Converts, then writes, then applies side effects. A value that does not convert ends the save
// before the disk is touched; its inner catch gives that case its own message, while other
// exceptions are logged and shown as a failed save.
bool SettingsWindow::save() {
  Config& cfg = host_.shell_config();
  try {
    try {
      apply_bound_values(cfg, vars_);
    } catch (const UserError& e) {
      _flash(QString("Некоректне значення: ") + e.what(), ui_css("danger"));
      return false;
    }
    // An area is null unless its page is on screen. The check keeps the stored list then, instead
    // of replacing it with an empty one.
    if (words_area_) cfg.set("custom_words", parse_custom_words(words_area_->toPlainText().toStdString()));
    if (replacements_area_)
      cfg.set("replacements", parse_replacements(replacements_area_->toPlainText().toStdString()));
    cfg.save();
    // Autostart is applied after the file was written, so a failed write leaves the system entry
    // alone. The key is present only if a section has bound it during this window's life.
    for (const auto& [key, bound] : vars_) {
      if (key == "autostart") host_.apply_autostart(bound.value.is_boolean() && bound.value.get<bool>());
    }
    logger(LOG_MAIN)->info("налаштування збережено з UI");
    _flash("✓ Збережено. Зміни клавіш — після перезапуску.");
    return true;
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("save settings failed: {}", e.what());
    _flash(QString("Помилка збереження: ") + e.what(), ui_css("danger"));
    return false;
  }
}

void open_settings_window(QWidget* root, ShellHost& host) {
  // The work is queued, and root may be destroyed before it runs; the QPointer then reads null and
  // no window is made. host is held by plain reference, so it must outlive both the queued call
  // and the window.
  QPointer<QWidget> parent(root);
  post_to_gui([parent, &host] {
    if (!parent) return;
    auto* window = new SettingsWindow(parent, host);
    // Set before show(), because changing window flags hides a widget that is already visible.
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window->show();
    window->raise();
    window->activateWindow();
  });
}

}  // namespace dorlix
