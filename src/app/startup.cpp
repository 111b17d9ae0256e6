#include "app/startup.h"

#include "app/controller.h"
#include "app/singleton.h"
#include "cloud/account.h"
#include "cloud_ui/onboarding_dialog.h"
#include "core/config.h"
#include "core/console.h"
#include "core/log.h"
#include "core/threads.h"
#include "delivery/webhook.h"
#include "meeting/captures.h"
#include "meeting/kept_recordings.h"
#include "platform/beep.h"
#include "platform/desktop_backends.h"
#include "platform/inputd_keys.h"
#include "platform/key_sender.h"
#include "platform/microphone.h"
#include "platform/secret_store.h"
#include "platform/shell_open.h"
#include "shell/clipboard_keys.h"
#include "shell/desktop_notifications.h"
#include "shell/overlay.h"
#include "shell/theme.h"
#include "shell/toast.h"
#include "shell/tray_icon.h"
#include "speech/engines.h"

#include <QApplication>
#include <QCoreApplication>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>
#include <sys/utsname.h>
#include <unistd.h>

namespace dorlix {
namespace {

constexpr const char* NO_XWAYLAND_LINE =
    "[!] На цьому робочому столі немає XWayland: працюю без віконечка статусу, повідомлення — через сповіщення.";
constexpr const char* NO_XWAYLAND_NOTICE =
    "Dorlix працює без віконечка статусу: на цьому робочому столі немає XWayland. Повідомлення й помилки "
    "приходитимуть сюди, у сповіщення.";

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

[[noreturn]] void exit_now(int code) {
  flush_logs();
  std::fflush(stdout);
  std::_Exit(code);
}

void on_interrupt(int) {
  static const char bye[] = "\nБувай.\n";
  // Only async-signal-safe calls here.
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, bye, sizeof(bye) - 1);
  std::_Exit(0);
}

void wait_for_enter() {
  std::cout << "Enter щоб вийти..." << std::flush;
  std::string line;
  std::getline(std::cin, line);
}

int singleton_port() {
  // The older versions' port: tests name one of their own so they never touch a Dorlix the user runs.
  if (auto port = process_env("DORLIX_SINGLETON_PORT"); port && !port->empty()) {
    try {
      return std::stoi(*port);
    } catch (const std::exception&) {
    }
  }
  return SINGLETON_PORT;
}

// Qt's X11 plugin aborts without a display; hotkeys and the clipboard need one, but the lock,
// the log and the configuration still work without it.
std::unique_ptr<QCoreApplication> make_application(int& argc, char** argv) {
  const bool has_display =
      process_env("DISPLAY").value_or("") != "" || process_env("WAYLAND_DISPLAY").value_or("") != "";
  if (has_display) {
    auto app = std::make_unique<QApplication>(argc, argv);
    // The id the desktop's portals and Wayland compositors know the program by.
    QGuiApplication::setDesktopFileName("org.dorlix.Dorlix");
    return app;
  }
  logger(LOG_MAIN)->warn("no display: running without windows, clipboard and hotkeys");
  return std::make_unique<QCoreApplication>(argc, argv);
}

KeyPrompts startup_key_prompts() {
  KeyPrompts prompts;
  prompts.onboarding = [] {
    if (auto* gui = qobject_cast<QApplication*>(QCoreApplication::instance())) apply_theme(*gui);
    OnboardingOptions options;  // accounts are made at the built-in base
    options.open_url = [](const std::string& url) { return open_external_link(url); };
    return _onboarding_dialog(options);
  };
  prompts.print = [](const std::string& line) { console_line(line); };
  prompts.read_line = [](const std::string& prompt) -> std::optional<std::string> {
    if (::isatty(STDIN_FILENO) != 1) {
      logger(LOG_MAIN)->warn("standard input is not a terminal (started from the menu?): reading a key from it anyway");
    }
    std::cout << prompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) {
      logger(LOG_MAIN)->warn("no key on standard input: it ended before a line");
      return std::nullopt;
    }
    return line;
  };
  return prompts;
}

// The controller lives until the process ends.
std::unique_ptr<Dorlix> controller;

int start(int& argc, char** argv) {
  // Data folder and old data first, then the log.
  const DataPaths paths = resolve_data_dir(this_app_dir(), this_build_packaged());
  if (this_build_packaged()) migrate_old_data(paths.data_dir, migration_candidates());
  setup_logging(paths.log_path, stdout_is_terminal());
  logger(LOG_MAIN)->info(start_banner(paths.log_path));

  auto app = make_application(argc, argv);
  // Before the first-run dialog, where pasting a key matters most.
  if (auto* gui = qobject_cast<QApplication*>(app.get())) bind_clipboard_keys(*gui);
  std::signal(SIGINT, on_interrupt);

  // One instance per user; the newest start wins.
  SingletonOptions lock_options;
  lock_options.legacy_port = singleton_port();
  std::optional<SingletonLock> lock;
  try {
    lock = acquire_singleton(lock_options);
  } catch (const std::exception& e) {  // an unsafe runtime folder or no socket: never two instances
    logger(LOG_MAIN)->error("singleton: {}", e.what());
    console_line(std::string("[!] ") + e.what());
    return 1;
  }
  if (!lock) {
    console_line("[!] Dorlix вже запущений — використай іконку в треї.");
    return 0;
  }
  static const auto listener = start_singleton_listener(*lock, [] { exit_now(0); });

  // Configuration; a first start leaves a full file of defaults.
  auto storage = std::make_shared<ConfigStorage>();
  storage->config_path = paths.config_path;
  storage->data_dir = paths.data_dir;
  storage->secrets = std::shared_ptr<SecretStore>(make_system_secret_store());
  const bool first_start = !std::filesystem::exists(paths.config_path);
  std::unique_ptr<Config> cfg = load_config(storage);
  if (first_start) cfg->save();

  // The active engine's key; without one the first-run window asks, then the console.
  std::string api_key;
  try {
    api_key = ensure_api_key(*cfg, startup_key_prompts());
  } catch (const StartupExit& e) {
    exit_now(e.code());
  }

  set_beeps_enabled(cfg->get_bool("beep_sounds", true));

  // A microphone that cannot record ends the start here, before any hook.
  if (auto problem = check_default_input(static_cast<int>(cfg->get_int("sample_rate", 16000)))) {
    console_line("[!] Проблема з мікрофоном: " + *problem);
    console_line(
        "    Перевір, що мікрофон підключений і дозволений у Windows (Параметри -> Конфіденційність -> Мікрофон).");
    wait_for_enter();
    return 1;
  }

  // The overlay is the one GUI root; without it there are no windows at all.
  static std::unique_ptr<Overlay> overlay;
  // A Wayland desktop without XWayland: a window of ours would be an ordinary window there, tiled
  // and handed the focus, so the pill stays off and toasts become the desktop's notifications.
  static std::unique_ptr<DesktopNotifications> notifications;
  static std::unique_ptr<NotifiedStatus> notified_status;
  const bool without_x11 =
      process_env("WAYLAND_DISPLAY").value_or("") != "" && process_env("DISPLAY").value_or("") == "";
  if (without_x11 && qobject_cast<QApplication*>(app.get())) {
    logger(LOG_MAIN)->warn("Wayland without XWayland: no overlay, toasts go to org.freedesktop.Notifications");
    console_line(NO_XWAYLAND_LINE);
    notifications = std::make_unique<DesktopNotifications>();
    set_toast_fallback([n = notifications.get()](const std::string& text, std::vector<ToastAction> actions,
                                                 int timeout_ms) { n->notify(text, std::move(actions), timeout_ms); });
    notified_status =
        std::make_unique<NotifiedStatus>([n = notifications.get()](const std::string& text) { n->notify(text); });
    notifications->notify(NO_XWAYLAND_NOTICE);
  } else if (cfg->get_bool("show_overlay", true)) {
    try {
      overlay = create_overlay();
    } catch (const std::exception& e) {
      console_line(std::string("[!] Не вдалося створити overlay (") + e.what() + "), працюю без віконечка.");
    }
  }
  StatusDisplay* status = overlay ? static_cast<StatusDisplay*>(overlay.get()) : notified_status.get();

  // Which desktop this is decides how keys are heard and sent and who owns the clipboard; on X11
  // the choice is what it always was.
  DesktopEnv desktop_env;
  desktop_env.extra_terminals = extra_terminal_classes(cfg->get("paste_terminal_classes"));
  desktop_env.secrets = storage->secrets.get();
  desktop_env.toast = [](const std::string& text) {
    if (controller) controller->_toast(text, {});
  };
  DesktopPlan desktop = choose_desktop_backends(detect_session(), desktop_env);
  auto key_sender = std::move(desktop.key_sender);
  controller = std::make_unique<Dorlix>(*cfg, api_key, status, paths.data_dir, std::move(key_sender),
                                        overlay ? overlay->root() : nullptr);
  if (overlay) {
    Dorlix* c = controller.get();
    overlay->set_level_source([c] { return static_cast<float>(c->recorder.level()); });
    overlay->set_settings_callback([c] { c->open_settings(); });
  }

  // An unusable hotkey ends the start here.
  if (!desktop.hotkeys.empty()) {
    controller->keyboard.set_factory([candidates = desktop.hotkeys](PlatformKeyListener::Callback on_key,
                                                                    std::function<void(const std::string&)> on_lost) {
      // A portal session or compositor that goes away is worth telling: the keys are dead
      // until the watchdog's next pass finds a back-end again.
      auto told = [on_lost = std::move(on_lost)](const std::string& reason) {
        if (on_lost) on_lost(reason);
        // The key helper has already told the user, with how to restart it.
        const bool helper = reason.starts_with(std::string(INPUTD_BACKEND) + ":");
        if (controller && !helper) {
          controller->_toast("⚠ Робочий стіл перестав передавати гарячі клавіші. Dorlix під'єднається знову "
                             "за пів хвилини.",
                             {});
        }
      };
      return make_chain_key_listener(candidates, std::move(on_key), std::move(told), &note_hotkey_backend);
    });
  }
  controller->keyboard.install_hotkey(paths.log_path, paths.config_path);
  const DesktopSession& session = desktop.choice.session;
  if (session.type == SessionType::wayland) {
    const std::string chosen = controller->keyboard.listener_backend();
    if (!controller->keyboard.listener_running() || chosen == "x11-xinput2") {
      // Never a silent start: say which desktop this is and where the advice is.
      const std::string desktop_name = session.desktop.empty() ? std::string("Wayland") : session.desktop;
      logger(LOG_KBD)->warn("hotkeys: no Wayland back-end works on {} ({})", desktop_name, session.describe());
      const bool x11_only = chosen == "x11-xinput2" && controller->keyboard.listener_running();
      controller->_toast("⚠ Гарячі клавіші на цьому робочому столі (" + desktop_name + ") " +
                             (x11_only ? "працюють лише у вікнах X11" : "не працюють") +
                             ". Що зробити — Налаштування → Загальні → «Робочий стіл».",
                         {});
    }
  }
  controller->keyboard.start_watchdog();
  // `dorlix --toggle` and the like from the desktop's own shortcut settings.
  set_desktop_command_sink([c = controller.get()](DesktopCommand command) { return c->desktop_command(command); });

  // Journals a crash left behind.
  controller->cycle.recover_interrupted_recordings();
  // Dictations that failed for the network, this run's recovered ones among them.
  controller->start_auto_retry();
  // A meeting's recording lives in spools while it runs; a killed meeting leaves them behind.
  recover_meeting_spools(paths.data_dir / "transcripts");
  // Recordings kept for "🔄 Переобробити" do not stay for ever.
  expire_kept_recordings(paths.data_dir / "transcripts");

  // The tray icon; without a tray host the program goes on and the notice says so.
  static std::unique_ptr<TrayIcon> tray;
  bool tray_ok = false;
  try {
    tray = std::make_unique<TrayIcon>(*controller);
    tray->start();
    controller->attach_tray(tray.get());
    console_line("  Іконка в треї: правий клік -> запис зустрічі / вихід.");
    tray_ok = true;
  } catch (const std::exception& e) {
    tray.reset();
    logger(LOG_MAIN)->error("трей не піднявся: {}", e.what());
    console_line(std::string("[!] Трей недоступний (") + e.what() + ").");
  }
  controller->show_startup_notice(tray_ok);

  // A silent update check once the start has settled.
  controller->schedule_update_check();

  // Usage of an own key is counted from here on.
  controller->start_usage_reporter();
  controller->start_call_detector();

  // What earlier runs could not deliver goes out once the start has settled.
  WebhookEnv webhook;
  webhook.cfg = cfg.get();
  webhook.data_dir = paths.data_dir;
  webhook.toast = [c = controller.get()](const std::string& text, std::vector<ToastAction> actions) {
    c->_toast(text, std::move(actions));
  };
  start_webhook_flush(std::move(webhook));

  // The main thread always runs the event loop: an X11 clipboard owner has to keep
  // answering paste requests even when there is no window.
  static std::unique_ptr<Config> keep_cfg = std::move(cfg);
  logger(LOG_MAIN)->debug("start-up complete (pid={})", ::getpid());
  const int code = app->exec();
  exit_now(code);
}

}  // namespace

std::string start_banner(const std::filesystem::path& log_path) {
  utsname info{};
  ::uname(&info);
  return "=== Dorlix " + std::string(APP_VERSION) + " старт (pid=" + std::to_string(::getpid()) + ", " + info.sysname +
         " " + info.release + "/" + info.machine + ", Qt " + qVersion() + ", log=" + log_path.string() + ") ===";
}

int run_dorlix(int argc, char** argv) {
  install_uncaught_handlers();
  try {
    return start(argc, argv);
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("start-up failed: {}", e.what());
    console_line(std::string("Traceback: ") + e.what());
    if (stdout_is_terminal()) wait_for_enter();
    flush_logs();
    return 1;
  }
}

}  // namespace dorlix
