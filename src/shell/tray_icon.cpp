/*
 * Keeps a recording indicator in the system tray. start() builds the menu, shows the icon and
 * launches a watcher thread that only waits; the checks themselves are posted to the GUI thread,
 * where a missing icon is replaced by a new one with the same menu. Clicks are handled on the GUI
 * thread or handed to in_tray_thread, and refresh_menu sets labels and marks from the host and its
 * config whenever the menu opens.
 */
#include "shell/tray_icon.h"

#include "core/config.h"
#include "core/console.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/threads.h"
#include "platform/shell_open.h"
#include "shell/shell_host.h"
#include "shell/tray_icon_image.h"
#include "text/cleanup_prompts.h"
#include "text/cleanup_settings.h"

#include <QActionGroup>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dorlix {
namespace {

constexpr const char* MEETING_START = "● Почати запис зустрічі";
constexpr const char* MEETING_STOP = "■ Зупинити запис зустрічі";
// The first checks log that the icon is fine; later ones stay quiet unless it is gone.
constexpr int LOGGED_CHECKS = 7;

// QPixmap belongs to the GUI thread, so set_recording posts the call instead of making it
// directly.
QIcon icon_for(bool recording) { return QIcon(QPixmap::fromImage(tray_icon_image(recording, 64))); }

}  // namespace

std::vector<int> tray_keepalive_schedule_s() {
  // These seven waits add up to 545 s, about nine minutes; the 1000 waits of 600 s add nearly
  // seven days. After check 1007 the watcher thread ends.
  std::vector<int> waits = {5, 10, 20, 30, 60, 120, 300};
  waits.insert(waits.end(), 1000, 600);
  return waits;
}

// Shared with the watcher thread, which outlives nothing: the destructor stops it.
struct TrayIcon::Watch {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
};

TrayIcon::TrayIcon(ShellHost& host, QObject* parent) : QObject(parent), host_(host) {
  for (int s : tray_keepalive_schedule_s()) waits_ms_.push_back(s * 1000);
}

TrayIcon::~TrayIcon() {
  if (watch_) {
    // The watcher is told to stop but not waited for. While asleep it holds its own shared_ptr to
    // Watch, so the mutex stays valid until it wakes and returns.
    std::lock_guard lock(watch_->mutex);
    watch_->stopped = true;
    watch_->wake.notify_all();
  }
  // The icon goes before the menu it refers to. The menu has no parent, so it must be deleted by
  // hand.
  delete icon_.data();
  delete menu_;
}

// Work passed here runs off the GUI thread and must not touch widgets or menu items; its effects
// show at the next refresh_menu.
void TrayIcon::in_tray_thread(std::function<void()> work) { start_background("tray", std::move(work)); }

void TrayIcon::open_log() {
  const auto dir = host_.shell_data_dir();
  const auto log = dir / "dorlix.log";
  shell_open(std::filesystem::exists(log) ? log.string() : dir.string());
}

void TrayIcon::build_full_menu() {
  auto* menu = new QMenu();
  meeting_item_ = menu->addAction(MEETING_START, [this] { in_tray_thread([this] { host_.toggle_meeting(); }); });
  menu->addAction("🪟 Вікно зустрічі", [this] { host_.show_meeting_window(); });
  menu->addAction("💬 Chat з архівом зустрічей", [this] { host_.open_archive_chat(); });
  menu->addAction("📜 Історія диктувань", [this] { host_.open_dictation_history(); });

  // Styles are listed once; one added later shows after a restart.
  style_menu_ = menu->addMenu("✨ Стиль тексту");
  cleanup_item_ = style_menu_->addAction("Постобробка увімкнена", [this] {
    in_tray_thread([this] { toggle_cleanup(host_.shell_config(), host_.shell_status()); });
  });
  // Qt flips the mark on a click by itself; refresh_menu sets it from the config again at the next
  // opening.
  cleanup_item_->setCheckable(true);
  style_menu_->addSeparator();
  auto* group = new QActionGroup(style_menu_);
  group->setExclusive(true);
  for (const auto& style : list_cleanup_prompts(host_.shell_config())) {
    // Copied into the closure, because the loop's list is gone by the time of a click.
    const std::string id = style.id;
    QAction* item = style_menu_->addAction(QString::fromStdString(style.name), [this, id] {
      in_tray_thread([this, id] { set_cleanup_prompt(host_.shell_config(), host_.shell_status(), id); });
    });
    item->setCheckable(true);
    group->addAction(item);
    style_items_.emplace_back(id, item);
  }

  menu->addSeparator();
  menu->addAction("⚙️ Налаштування", [this] { host_.open_settings(); });
  menu->addAction("🔄 Перевстановити хоткей", [this] { in_tray_thread([this] { host_.reinstall_hook(); }); });
  menu->addAction(QString("⬇️ Перевірити оновлення (v%1)").arg(APP_VERSION),
                  [this] { in_tray_thread([this] { host_.check_updates(false); }); });
  menu->addAction("Показати діагностичний лог", [this] { open_log(); });
  menu->addAction("Вийти з Dorlix", [this] {
    in_tray_thread([this] {
      console_line("Вихід через трей.");
      host_.request_quit();
    });
  });
  // A plain click on the icon triggers this item too: spawn() asks the menu for its default
  // action.
  menu->setDefaultAction(meeting_item_);
  menu_ = menu;
}

void TrayIcon::build_simple_menu() {
  auto* menu = new QMenu();
  menu->addAction("⚙️ Налаштування", [this] { host_.open_settings(); });
  menu->addAction("📜 Історія диктувань", [this] { host_.open_dictation_history(); });
  menu->addAction("Показати діагностичний лог", [this] { open_log(); });
  menu->addAction("Вийти з Dorlix", [this] {
    in_tray_thread([this] {
      console_line("Вихід через трей.");
      host_.request_quit();
    });
  });
  // The full menu may have set these before it threw. refresh_menu skips null items and an empty
  // list, so it works with this menu as well.
  meeting_item_ = nullptr;
  cleanup_item_ = nullptr;
  style_items_.clear();
  menu_ = menu;
}

void TrayIcon::refresh_menu() {
  if (meeting_item_) meeting_item_->setText(host_.meeting_active() ? MEETING_STOP : MEETING_START);
  if (cleanup_item_) cleanup_item_->setChecked(host_.shell_config().get_bool("cleanup", false));
  // An id that matches no listed style leaves every style unmarked.
  const std::string chosen = host_.shell_config().get_string("cleanup_prompt_id", DEFAULT_PROMPT_ID);
  for (auto& [id, item] : style_items_) item->setChecked(id == chosen);
}

void TrayIcon::start() {
  // Widgets need a QApplication; a bare QCoreApplication fails the cast and counts as having no
  // tray.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || !QSystemTrayIcon::isSystemTrayAvailable()) {
    throw std::runtime_error("системного трею немає");
  }
  try {
    build_full_menu();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("трей: повне меню відхилено, ставлю просте: {}", e.what());
    delete menu_;
    build_simple_menu();
  }
  connect(menu_, &QMenu::aboutToShow, this, [this] { refresh_menu(); });
  refresh_menu();
  spawn();

  watch_ = std::make_shared<Watch>();
  // The thread captures no raw `this`: the weak pointer tells it between waits that the owner is
  // gone, and the QPointer is tested inside the posted job.
  std::weak_ptr<Watch> weak = watch_;
  QPointer<TrayIcon> self(this);
  start_background("tray-keepalive", [weak, self, waits = waits_ms_] {
    int check = 0;
    for (int wait_ms : waits) {
      auto watch = weak.lock();
      if (!watch) return;
      std::unique_lock lock(watch->mutex);
      // True means stopped; a timeout gives false and goes on to the check. The predicate also
      // covers spurious wakes and a stop set before the wait began.
      if (watch->wake.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return watch->stopped; })) return;
      lock.unlock();
      ++check;
      // The icon belongs to the GUI thread, so the check runs there.
      post_to_gui([self, check] {
        if (self) self->check_icon(check);
      });
    }
  });
}

void TrayIcon::spawn() {
  // Reads recording_ afresh, so an icon rebuilt during a meeting comes back red.
  auto* icon = new QSystemTrayIcon(icon_for(recording_.load()), this);
  icon->setToolTip("Dorlix");
  icon->setContextMenu(menu_);
  connect(icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger || !menu_) return;
    if (QAction* item = menu_->defaultAction()) item->trigger();
  });
  icon->show();
  icon_ = icon;
}

void TrayIcon::check_icon(int check_number) {
  try {
    const bool alive = QSystemTrayIcon::isSystemTrayAvailable();
    // An icon that reports itself visible but has an empty geometry counts as missing too.
    const bool visible = icon_ && icon_->isVisible() && !icon_->geometry().isEmpty();
    if (alive && visible) {
      if (check_number <= LOGGED_CHECKS) logger(LOG_MAIN)->info("трей: іконка на місці");
      return;
    }
    logger(LOG_MAIN)->warn("трей: іконки немає (потік={}, visible={}) — перестворюю", alive ? "True" : "False",
                           visible ? "True" : "False");
    if (icon_) {
      // Hidden at once so that two icons do not stand side by side, and parted from the menu,
      // which the new icon takes over.
      icon_->hide();
      icon_->setContextMenu(nullptr);
      icon_->deleteLater();
    }
    spawn();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("трей: наглядач спіткнувся: {}", e.what());
  }
}

void TrayIcon::set_recording(bool recording) {
  // Stored before posting and read again inside the job, so two quick changes both draw the latest
  // state. Without an icon the job does nothing, and spawn() picks the value up later.
  recording_.store(recording);
  QPointer<TrayIcon> self(this);
  post_to_gui([self] {
    if (self && self->icon_) self->icon_->setIcon(icon_for(self->recording_.load()));
  });
}

}  // namespace dorlix
