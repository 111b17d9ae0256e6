/*
 * Builds the start-up toast's text and buttons and passes them to show_toast, unless the config
 * turns the notice off. The last button writes the same config key that is checked before showing.
 */
#include "shell/startup_notice.h"

#include "core/config.h"
#include "core/log.h"
#include "shell/toast.h"

namespace dorlix {

std::string startup_notice_text(const std::string& hotkey, bool tray_ok) {
  const std::string tray_line =
      tray_ok ? "Іконка в треї біля годинника — якщо не видно, натисни стрілочку ^ і перетягни її на панель."
              : "Іконку в треї створити не вдалося — користуйся гарячими клавішами.";
  return "Dorlix працює. Затисни «" + hotkey + "» і говори.\n" + tray_line;
}

std::vector<ToastAction> startup_notice_actions(Config& cfg, std::function<void()> open_settings) {
  // The button may be clicked long after this function returns, so the lambda keeps the address of
  // the caller's config, not of a local.
  Config* config = &cfg;
  auto never_again = [config] {
    config->set("startup_notice", false);
    try {
      config->save();
    } catch (const std::exception& e) {
      logger(LOG_MAIN)->error("не зміг зберегти startup_notice: {}", e.what());
    }
  };
  // An entry with a null callback only closes the toast.
  return {
      {"⚙️  Налаштування", std::move(open_settings), true},
      {"Зрозуміло", nullptr, false},
      {"Більше не показувати", never_again, false},
  };
}

void show_startup_notice(Config& cfg, QWidget* root, bool tray_ok, std::function<void()> open_settings) {
  if (!cfg.get_bool("startup_notice", true)) return;
  show_toast(root, startup_notice_text(cfg.get_string("hotkey"), tray_ok),
             startup_notice_actions(cfg, std::move(open_settings)));
}

}  // namespace dorlix
