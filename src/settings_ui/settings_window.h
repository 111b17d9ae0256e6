#pragma once

#include "settings_ui/settings_save.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

class QLabel;
class QLineEdit;
#include <QPlainTextEdit>
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace dorlix {

class ShellHost;
class HotkeyEdit;

// Every setting in nine sections, one on screen at a time. Edits live in `vars` until saved;
// showing a section again reads it afresh from the configuration.
class SettingsWindow : public QWidget {
 public:
  SettingsWindow(QWidget* root, ShellHost& host);

  // Highlights the menu item and builds the section ("general", "engine", ...).
  void show_section(const std::string& key);
  // Returns whether the file was written.
  bool save();
  void _flash(const QString& message, const QString& color = {});

  const BoundValues& vars() const { return vars_; }
  const std::string& section() const { return section_; }
  QLabel* flash_line() const { return flash_; }
  // The control bound to `key` in the section on screen, for tests and the clipboard keys.
  QWidget* control(const std::string& key) const;
  QPushButton* button(const QString& text) const;
  QPlainTextEdit* words_area() const { return words_area_; }
  QPlainTextEdit* replacements_area() const { return replacements_area_; }
  // The copyable statistics summary, five lines.
  QString stats_summary() const { return stats_summary_; }
  QWidget* content() const { return content_; }

  // Rows of the sections, for the page builders (one file per page).
  QWidget* _field(const std::string& key, const QString& label, const QString& hint = {}, int width = 26);
  QWidget* _hotkey_field(const std::string& key, const QString& label, const QString& hint);
  QWidget* _toggle(const std::string& key, const QString& label, const QString& hint = {});
  QPushButton* _btn(QWidget* parent, const QString& text, std::function<void()> command, bool accent = false,
                    bool danger = false);
  QLabel* _note(const QString& text);
  void _desktop_row();
  void _title(const QString& text, const QString& sub = {});
  void bind(const std::string& key, BoundValue::Kind kind, Json value);
  void set_bound(const std::string& key, Json value);
  QVBoxLayout* body() const { return body_; }

 private:
  void build_general();
  void build_engine();
  void build_dict();
  void build_repl();
  void build_styles();
  void build_history();
  void build_cloud();
  void build_stats();
  void build_about();
  void connect_cloud();
  void telegram_reports();
  void open_cabinet();
  QString field_text(const std::string& key) const;

  ShellHost& host_;
  BoundValues vars_;
  std::string section_;
  std::map<std::string, QPushButton*> menu_;
  std::map<std::string, QPointer<QWidget>> controls_;
  QScrollArea* scroll_ = nullptr;
  QPointer<QWidget> content_;
  QVBoxLayout* body_ = nullptr;
  QLabel* flash_ = nullptr;
  QPointer<QPlainTextEdit> words_area_;
  QPointer<QPlainTextEdit> replacements_area_;
  QString stats_summary_;
};

// Any thread: builds a settings window over `root` on the GUI thread.
void open_settings_window(QWidget* root, ShellHost& host);

}  // namespace dorlix
