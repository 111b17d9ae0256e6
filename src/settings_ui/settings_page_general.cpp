/*
 * Builds the page of everyday settings, where each control is tied to a configuration key by its
 * first argument, and a row describing the desktop session. On Wayland, when the key helper is not
 * listening, that row is followed by a button that enables its system service through pkexec. The
 * command runs as a separate process whose signals update a status label, so the window stays
 * responsive while the password dialog is open.
 */
#include "settings_ui/settings_window.h"

#include "core/log.h"
#include "platform/desktop_backends.h"
#include "platform/inputd_keys.h"
#include "settings_ui/settings_rows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace dorlix {

using namespace settings_rows;

void SettingsWindow::build_general() {
  _title("Загальні",
         "Клавіші: клікни в поле і натисни потрібні — вони запишуться самі. Застосуються після перезапуску.");
  _hotkey_field("hotkey", "Диктувати (утримувати)", "клікни і натисни клавішу");
  _hotkey_field("toggle_hotkey", "Запис без утримання", "тап — старт, тап — стоп");
  _hotkey_field("cancel_hotkey", "Скасувати запис", "порожньо = вимкнути");
  _hotkey_field("meeting_hotkey", "Зустріч: старт/стоп", "тап — почати запис зустрічі, тап — зупинити");
  // Placed right below the hotkey fields, since it tells which mechanism serves them in this
  // session.
  _desktop_row();
  _field("language", "Мова",
         "ОДИН код: uk / ru / en / cs. Порожньо = авто, але тоді словник нижче НЕ надсилається — інакше він "
         "перетягує розпізнавання на свою мову.");
  _field("meeting_language", "Мова зустрічей", "якщо зустрічі іншою мовою, ніж диктування. Порожньо = як вище.");
  body_->addSpacing(10);
  _toggle("auto_paste", "Вставляти автоматично", "інакше — тільки в буфер обміну");
  _toggle("auto_submit", "Завжди тиснути Enter після вставки", "кожне диктування одразу відправляється");
  _toggle("send_it_enabled", "Голосова команда «відправ»",
          "скажи «відправ» / «send it» у кінці — команда вирізається з тексту, повідомлення йде");
  _field("auto_submit_key", "Клавіша відправки", "enter / ctrl+enter");
  _toggle("beep_sounds", "Звукові сигнали");
  _toggle("call_detect_enabled", "Пропонувати запис розмов",
          "Zoom/Meet/WhatsApp взяв мікрофон — плашка «Записати зустріч?». Нічого не пишеться без твого кліку. Після "
          "перезапуску.");
  _toggle("always_on_microphone", "Тримати мікрофон відкритим", "миттєвий старт запису; закривається після простою");
  _toggle("remove_fillers", "Прибирати «еее», «ммм»");
  _toggle("collapse_stutters", "Склеювати заїкання");
  _toggle("autostart", "Запускати разом із системою");
  body_->addSpacing(10);
  _field("webhook_url", "Вебхук після зустрічі",
         "POST з транскриптом і summary на цю адресу (n8n, Make тощо). Порожньо = вимкнено.", 40);
  _field("webhook_secret", "Секрет підпису вебхука",
         "той самий рядок вписується в приймачі — тіло підписується HMAC-SHA256", 40);
  _field("webhook_max_body", "Ліміт тіла вебхука, байт",
         "ліміт приймача, не наш. Довша зустріч піде скороченим записом — повний текст лишиться на компʼютері. "
         "Типово 9500000 (~9 МБ).",
         40);
}

// Adds the session summary, its advice if there is any, and the helper's button where it applies.
// The state is read once, while the page is being built; a helper that starts later does not
// remove the button.
void SettingsWindow::_desktop_row() {
  // Read-only: which session this is and what start-up chose for keys, paste and clipboard.
  const DesktopSummary summary = summarize_desktop(current_desktop_choice());
  auto* row = new QHBoxLayout();
  QLabel* name = label("Робочий стіл", 11, QFont::Normal, "muted");
  name->setFixedWidth(120);
  row->addWidget(name);
  QLabel* value = label(qs(summary.line), 11);
  value->setObjectName("desktop_row");
  value->setWordWrap(true);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(value, 1);
  body_->addLayout(row);
  if (!summary.advice.empty()) _note(qs(summary.advice))->setObjectName("desktop_advice");
  const DesktopChoice choice = current_desktop_choice();
  // The socket is tried only on Wayland, because the first condition already ends the function for
  // other sessions.
  if (choice.session.type != SessionType::wayland || inputd_listening(inputd_socket_path())) return;

  // The key helper is a system service: turning it on takes the administrator's password.
  auto* helper_row = new QWidget();
  auto* helper_layout = new QHBoxLayout(helper_row);
  helper_layout->setContentsMargins(0, 0, 0, 0);
  // Created without a handler: the click is connected further down, as its code also needs the
  // `status` label, which does not exist yet.
  QPushButton* enable = _btn(helper_row, "Увімкнути помічника клавіш", {});
  enable->setObjectName("inputd_enable");
  QLabel* status = label("", 11, QFont::Normal, "muted");
  status->setObjectName("inputd_status");
  status->setWordWrap(true);
  helper_layout->addWidget(status, 1);
  body_->addWidget(helper_row);
  _note("Помічник клавіш — системна служба: вона читає клавіатуру всього комп'ютера, але передає Dorlix лише "
        "його власні гарячі клавіші й уміє натиснути тільки вставку та Enter.")
      ->setObjectName("inputd_note");
  QObject::connect(enable, &QPushButton::clicked, this, [this, enable, status] {
    // Stays disabled while the command runs, so a second click cannot open another password
    // dialog. The failure paths below enable it again; success leaves it disabled.
    enable->setEnabled(false);
    status->setText("Чекаю на пароль адміністратора…");
    // The window owns the process, so it is destroyed with the window if neither handler below has
    // disposed of it by then.
    auto* process = new QProcess(this);
    QObject::connect(process, &QProcess::errorOccurred, this, [enable, status, process](QProcess::ProcessError error) {
      // QProcess does not emit `finished` when the program could not be started, so this handler
      // restores the button and disposes of the process itself. A crash is left to the `finished`
      // handler, which does both.
      if (error != QProcess::FailedToStart) return;
      status->setText("Не вдалося запустити pkexec: увімкни службу вручну — "
                      "sudo systemctl enable --now dorlix-inputd.service");
      enable->setEnabled(true);
      process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, this, [enable, status, process](int code, QProcess::ExitStatus how) {
      // Deletion is deferred because the process is still emitting this signal.
      process->deleteLater();
      // pkexec answers 126 when the password dialog was dismissed and 127 when it was refused.
      if (how == QProcess::NormalExit && code == 0) {
        status->setText("✓ Помічника клавіш увімкнено. Перезапусти Dorlix, щоб він ним скористався.");
        return;
      }
      enable->setEnabled(true);
      if (how == QProcess::NormalExit && (code == 126 || code == 127)) {
        status->setText("Скасовано: служба не ввімкнена.");
      } else {
        status->setText(QString("Не вдалося ввімкнути помічника клавіш (код %1).").arg(code));
      }
    });
    logger(LOG_MAIN)->info("settings: enabling dorlix-inputd through pkexec");
    // Started last, with both handlers connected, so that even an immediate failure to start is
    // reported. `--now` starts the service at once besides enabling it for later boots.
    process->start("pkexec", {"systemctl", "enable", "--now", "dorlix-inputd.service"});
  });
}

}  // namespace dorlix
