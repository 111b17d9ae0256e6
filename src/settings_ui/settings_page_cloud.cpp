/*
 * Builds the cloud page and carries out its three actions: making an account, opening the web
 * cabinet and fetching a link to the Telegram bot. The two that ask the server run the request on
 * a background thread and bring the result back with post_to_gui, since widgets may be touched
 * only on the GUI thread. The window can close in between, so those callbacks hold it through a
 * QPointer and test it before use. Links are checked with is_safe_external_link before they go to
 * the browser.
 */
#include "settings_ui/settings_window.h"

#include "cloud/account.h"
#include "cloud_ui/email_dialog.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/shell_open.h"
#include "settings_ui/settings_rows.h"
#include "shell/shell_host.h"
#include "shell/theme.h"
#include "shell/toast.h"
#include "speech/cloud_client.h"
#include "speech/cloud_url.h"
#include "speech/http_client.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

namespace dorlix {

using namespace settings_rows;

namespace {

// As the window does, so an account made after the window closed is not lost: the server would
// refuse the same address the next time.
void store_cloud_account(Config& cfg, const std::string& token, const std::string& address) {
  cfg.set("cloud_token", token);
  cfg.set("cloud_sync_enabled", true);
  // An address already in the configuration wins: with "a@x" stored, connecting as "b@x" leaves
  // "a@x" in place.
  if (cfg.get_string("cloud_email").empty()) cfg.set("cloud_email", address);
  try {
    // A failed write ends here as a log line, because the caller is a callback on the GUI thread
    // with nobody above it to handle the exception.
    cfg.save();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("не зміг зберегти токен хмари: {}", e.what());
  }
}

}  // namespace

void SettingsWindow::build_cloud() {
  _title(
      "Хмара",
      "Зустрічі можуть автоматично потрапляти у твій веб-кабінет — список, пошук і перегляд транскриптів з будь-якого "
      "браузера.");
  _toggle("cloud_sync_enabled", "Синхронізувати зустрічі в хмару",
          "після кожної зустрічі транскрипт і summary відправляються в кабінет. Диктування НЕ синхронізуються ніколи.");
  _field("cloud_token", "Токен доступу", "видається при налаштуванні сервера; ним же заходиш у кабінет", 36);
  _field("cloud_url", "Адреса сервера", "порожньо = " + QUrl(DEFAULT_CLOUD_URL).host(), 30);
  auto* row = new QWidget();
  row->setLayout(new QHBoxLayout());
  _btn(
      row, "☁️  Підключити хмару", [this] { connect_cloud(); }, true);
  _btn(row, "🌐  Відкрити кабінет", [this] { open_cabinet(); });
  _btn(row, "📨  Звіти в Telegram", [this] { telegram_reports(); });
  row->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding));
  body_->addWidget(row);
  _note("Приватність: без цього перемикача НІЩО нікуди не відправляється — записи живуть лише на цьому комп'ютері. "
        "Вимкнеш — синхронізація зупиниться, а вже відправлене можна видалити з кабінета.");
}

void SettingsWindow::connect_cloud() {
  // Looks at the field rather than the stored configuration, so a token that was pasted but not
  // yet saved also prevents a second account. Spaces alone count as empty.
  if (!field_text("cloud_token").trimmed().isEmpty()) {
    _flash("Токен уже є — просто увімкни перемикач і натисни «Зберегти».");
    return;
  }
  QPointer<SettingsWindow> self(this);
  _ask_email(this, [self](std::optional<std::string> email) {
    // Either the window went away while the address was being asked for, or no address was given;
    // no request starts then.
    if (!self || !email) return;
    self->_flash("Створюю акаунт…", ui_css("muted"));
    // On X11 the GUI thread also answers clipboard requests; a 30 s wait here would let a
    // dictation paste stale text, so the request runs on a worker and the window waits disabled.
    self->setEnabled(false);
    // Read on the GUI thread before the worker starts. The worker gets copies of the address and
    // URL and does not touch the configuration itself.
    const std::string cloud_url =
        QString::fromStdString(self->host_.shell_config().get_string("cloud_url")).trimmed().toStdString();
    const std::string& address = *email;
    // The host outlives every window; the root is where toasts go once this window is closed.
    ShellHost* host = &self->host_;
    // Taken now because a destroyed window can no longer be asked for its parent. It is a QPointer
    // too, since the parent may also be gone by the time the answer arrives.
    QPointer<QWidget> root = self->parentWidget();
    start_background("cloud-connect", [self, host, root, address, cloud_url] {
      std::string token, error;
      try {
        token = register_cloud_account(address, "", cloud_url, false);
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Both strings travel back together, and the callback takes an empty `error` to mean
      // success.
      post_to_gui([self, host, root, address, token, error] {
        if (!error.empty()) {
          if (self) {
            // Every path that finds the window still open must enable it again, or it would stay
            // unusable after the answer.
            self->setEnabled(true);
            self->_flash(qs(error), ui_css("danger"));
          } else {
            logger(LOG_MAIN)->warn("хмару не підключено (вікно вже закрите): {}", error);
            show_toast(root, "Хмару не підключено: " + error, {{"Зрозуміло", nullptr, false}});
          }
          return;
        }
        // Comes before the test of `self` and goes through `host`, so the token is stored whether
        // or not the window is still open.
        store_cloud_account(host->shell_config(), token, address);
        if (!self) {
          logger(LOG_MAIN)->info("хмару підключено після закриття налаштувань");
          show_toast(
              root,
              "☁️ Хмару підключено, токен збережено. Наступна зустріч потрапить у кабінет.",
              {{"Зрозуміло", nullptr, false}});
          return;
        }
        self->setEnabled(true);
        // The configuration has just changed without the page's controls taking part, so the
        // widgets and the bound values are brought to the same state. A control that is absent or
        // of another type makes the cast null and is passed over.
        if (auto* edit = qobject_cast<QLineEdit*>(self->control("cloud_token"))) edit->setText(qs(token));
        if (auto* box = qobject_cast<QCheckBox*>(self->control("cloud_sync_enabled"))) box->setChecked(true);
        self->set_bound("cloud_token", token);
        self->set_bound("cloud_sync_enabled", true);
        self->_flash("✓ Хмару підключено. Наступна зустріч потрапить у кабінет.");
      });
    });
  });
}

void SettingsWindow::open_cabinet() {
  const std::string url = cloud_cabinet_url(host_.shell_config());
  // open_external_link refuses such an address as well; testing first lets the user see that the
  // server address is at fault, not the browser.
  if (!is_safe_external_link(url)) {
    logger(LOG_MAIN)->warn("кабінет не відкрито: адреса сервера не https");
    _flash(QString("Не вдалося: ") + INSECURE_BASE_ERROR, ui_css("danger"));
    return;
  }
  if (!open_external_link(url)) _flash("Не вдалося відкрити браузер.", ui_css("danger"));
}

void SettingsWindow::telegram_reports() {
  Config& cfg = host_.shell_config();
  // The field comes before the stored token, so one typed but not yet saved already works. A field
  // holding only spaces trims to nothing and the stored token is used.
  std::string token = field_text("cloud_token").trimmed().toStdString();
  if (token.empty()) token = QString::fromStdString(cfg.get_string("cloud_token")).trimmed().toStdString();
  if (token.empty()) {
    _flash("Спершу підключи хмару — звіти їдуть через неї.", ui_css("danger"));
    return;
  }
  _flash("Отримую лінк на бота…", ui_css("muted"));
  QPointer<SettingsWindow> self(this);
  start_background("telegram-link", [self, &cfg, token] {
    std::string url, error;
    try {
      url = cloud_telegram_link(cfg, token);
    } catch (const HttpStatusError& e) {
      // Starts with the exception's own text, which stays unless the server's answer offers
      // something better. A body of {"detail": "no bot"} shows "no bot"; an HTML page fails to
      // parse and the inner handler keeps the first text.
      error = e.what();
      try {
        const Json answer = Json::parse(e.body());
        // The checks run from left to right before the value is read, so a list or a number under
        // "detail" leaves `error` as it was.
        if (answer.is_object() && answer.contains("detail") && answer["detail"].is_string())
          error = answer["detail"].get<std::string>();
      } catch (const std::exception&) {
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    post_to_gui([self, url, error] {
      // Unlike a new account, a link has nothing worth keeping once the window is closed, so the
      // result is dropped.
      if (!self) return;
      if (!error.empty()) {
        self->_flash(qs("Не вдалося: " + error), ui_css("danger"));
        return;
      }
      if (!is_safe_external_link(url)) {
        // Not the link itself: it may hold a one-time token.
        logger(LOG_MAIN)->warn("лінк на бота не відкрито: не https");
        self->_flash("Не вдалося: сервер надіслав посилання, яке небезпечно відкривати.", ui_css("danger"));
        return;
      }
      if (!open_external_link(url)) {
        self->_flash("Не вдалося відкрити браузер.", ui_css("danger"));
        return;
      }
      self->_flash("У Telegram, що відкрився, натисни «Start» — і звіти почнуть приходити.");
    });
  });
}

}  // namespace dorlix
