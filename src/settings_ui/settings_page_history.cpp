/*
 * Fills the history page with record counts, folder buttons and rows for three configuration keys.
 * It adds them to body_, which show_section creates just before calling this, so the counts are
 * those of the moment the page was opened.
 */
#include "settings_ui/settings_window.h"

#include "history/dictation_store.h"
#include "platform/shell_open.h"
#include "settings_ui/settings_rows.h"
#include "shell/shell_host.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <filesystem>
#include <system_error>

namespace dorlix {

using namespace settings_rows;

void SettingsWindow::build_history() {
  _title("Історія диктувань", "Кожне диктування зберігається разом з аудіо — можна прослухати або розпізнати заново.");
  DictationStore& store = host_.shell_store();
  const auto records = store.list_recent(1000000);
  long long pinned = 0;
  // A record without "pinned" counts as unpinned. The checks must stay in this order: get<bool>()
  // throws on another JSON type, and the const r["pinned"] needs the key to exist, which the
  // earlier conditions have proved by then.
  for (const auto& r : records)
    if (r.is_object() && r.value("pinned", Json(false)).is_boolean() && r["pinned"].get<bool>()) ++pinned;
  body_->addWidget(
      label("Записів: " + QString::number(records.size()) + "   ·   закріплено: " + QString::number(pinned)));
  auto* row = new QWidget();
  row->setLayout(new QHBoxLayout());
  _btn(
      row, "📜  Відкрити історію", [this] { host_.open_dictation_history(); }, true);
  // Both paths are copied into the click handlers, because these run long after the locals here
  // are gone.
  const std::string audio = store.audio_dir().string();
  const std::string transcripts = (host_.shell_data_dir() / "transcripts").string();
  _btn(row, "📁  Папка із записами", [audio] { shell_open(audio); });
  _btn(row, "📁  Транскрипти зустрічей", [transcripts] {
    // With an error_code, a failed creation does not throw out of the click handler. A folder that
    // already exists is no error, and the open is tried in either case.
    std::error_code ec;
    std::filesystem::create_directories(transcripts, ec);
    shell_open(transcripts);
  });
  // The expanding spacer takes the spare width and keeps the buttons at the left.
  row->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding));
  body_->addWidget(row);
  _field("max_seconds", "Ліміт запису (секунд)");
  _toggle("recover_interrupted", "Відновлювати після краху", "перерваний запис підхопиться при старті");
  _toggle("auto_retry_failed", "Повторювати, коли повернеться мережа",
          "нерозпізнане через збій мережі диктування надішлеться ще раз, текст ляже в буфер");
  _note("Закріплені (⭐) записи ніколи не видаляються автоочисткою. Решта зберігається останні 50.");
}

}  // namespace dorlix
