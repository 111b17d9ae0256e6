#pragma once

#include "shell/toast_action.h"

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace dorlix {

class Config;

// "Dorlix працює..." with the hotkey as stored (canonical names) and the tray line.
std::string startup_notice_text(const std::string& hotkey, bool tray_ok);

// Settings (accented), "Зрозуміло", and "Більше не показувати", which switches the notice off
// for good (saved at once; a failed save is logged and the choice stays).
std::vector<ToastAction> startup_notice_actions(Config& cfg, std::function<void()> open_settings);

// The notice toast, unless `startup_notice` is off or there is no root window. Any thread.
// `cfg` must outlive the toast (it lives for the whole program).
void show_startup_notice(Config& cfg, QWidget* root, bool tray_ok, std::function<void()> open_settings);

}  // namespace dorlix
