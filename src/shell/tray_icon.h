#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenu;
#include <QSystemTrayIcon>

namespace dorlix {

class ShellHost;

// Waits before each check of the tray icon: close together while the desktop settles, then rare.
std::vector<int> tray_keepalive_schedule_s();

// The notification-area icon and its menu. Lives on the GUI thread; menu actions that may block
// (quit, hook reinstall, update check, style change) run on a short-lived "tray" thread.
class TrayIcon : public QObject {
 public:
  explicit TrayIcon(ShellHost& host, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Builds the menu, shows the icon and starts the watcher. Throws when no tray host exists.
  void start();
  // Red while a meeting records, blue otherwise. Any thread.
  void set_recording(bool recording);

  // Tests shorten the watcher's waits; call before start().
  void set_keepalive_schedule(std::vector<int> waits_ms) { waits_ms_ = std::move(waits_ms); }

  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }
  bool recording() const { return recording_.load(); }
  // The menu's labels and marks as they read when it opens.
  void refresh_menu();

 private:
  struct Watch;

  void build_full_menu();
  void build_simple_menu();
  void spawn();
  void check_icon(int check_number);
  void in_tray_thread(std::function<void()> work);
  void open_log();

  ShellHost& host_;
  QMenu* menu_ = nullptr;
  QMenu* style_menu_ = nullptr;
  QAction* meeting_item_ = nullptr;
  QAction* cleanup_item_ = nullptr;
  std::vector<std::pair<std::string, QAction*>> style_items_;
  QPointer<QSystemTrayIcon> icon_;
  std::atomic<bool> recording_{false};
  std::vector<int> waits_ms_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace dorlix
