/*
 * Builds the page that shows the program's version, where its files lie, and a few maintenance
 * buttons. The paths are worked out once, from the host's data directory and the configuration's
 * own storage, and the log and configuration buttons open the same paths that the rows display.
 * Updates and the hotkey hook are handed to the host; files go to the desktop's default handler.
 */
#include "settings_ui/settings_window.h"

#include "core/config.h"
#include "core/version.h"
#include "history/dictation_store.h"
#include "platform/shell_open.h"
#include "settings_ui/settings_rows.h"
#include "shell/shell_host.h"
#include "shell/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>

#include <filesystem>
#include <utility>

namespace dorlix {

using namespace settings_rows;

void SettingsWindow::build_about() {
  _title("Dorlix", QString("Версія %1. Голосове диктування і запис зустрічей для Windows.").arg(APP_VERSION));
  Config& cfg = host_.shell_config();
  const std::filesystem::path data = host_.shell_data_dir();
  // The configuration's storage names its file when there is one. Without it the page shows
  // config.json in the data directory, whether or not such a file exists.
  const std::filesystem::path config_path = cfg.storage() ? cfg.storage()->config_path : data / "config.json";
  const std::filesystem::path log_path = data / "dorlix.log";
  const std::pair<QString, std::string> rows[] = {{"Налаштування", config_path.string()},
                                                  {"Лог", log_path.string()},
                                                  {"Записи", host_.shell_store().audio_dir().string()},
                                                  {"Транскрипти", (data / "transcripts").string()}};
  for (const auto& [name, path] : rows) {
    auto* row = new QHBoxLayout();
    QLabel* n = label(name, 11, QFont::Normal, "muted");
    n->setFixedWidth(120);
    row->addWidget(n);
    QLabel* v = label(qs(path), 11);
    v->setFont(mono_font(11));
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Stretch 1 gives the path all the width left beside the fixed 120-pixel name, so the paths
    // start in one column.
    row->addWidget(v, 1);
    body_->addLayout(row);
  }
  _toggle("auto_update_check", "Перевіряти оновлення при запуску",
          "тихо питає сервер раз на старті; нічого не ставиться без твого підтвердження");
  auto* row = new QWidget();
  row->setLayout(new QHBoxLayout());
  _btn(row, "⬇️  Перевірити оновлення", [this] {
    host_.check_updates(false);
    _flash("Перевіряю…");
  });
  // The click handlers run after this function has returned, so they capture strings of their own.
  const std::string log_file = log_path.string(), config_file = config_path.string();
  _btn(row, "📄  Відкрити лог", [log_file] {
    // Checked at the click, not while building: a log created since then opens, and a missing one
    // makes the click do nothing.
    if (std::filesystem::exists(log_file)) shell_open(log_file);
  });
  _btn(row, "⚙️  Відкрити config.json", [config_file] {
    if (std::filesystem::exists(config_file)) shell_open(config_file);
  });
  _btn(row, "🔄  Перевстановити хоткей", [this] { host_.reinstall_hook(); });
  body_->addWidget(row);
  _note("Гарячі клавіші:\n  • утримувати — диктувати\n  • тап-тап окремої клавіші — запис без утримання\n  • "
        "Escape — скасувати поточний запис");
}

}  // namespace dorlix
