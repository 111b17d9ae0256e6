#pragma once

#include "core/status.h"
#include "shell/toast_action.h"

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorlix {

// The body as the server will read it: servers with "body-markup" take it as markup.
QString notification_body(const std::string& text, bool markup);

// Notify's action list: a key and a label per button, the keys being the buttons' positions.
QStringList notification_actions(const std::vector<ToastAction>& actions);

// Toasts as the desktop's own notifications (org.freedesktop.Notifications), for a desktop where
// no window of ours can float over the others. Buttons become actions when the server shows them;
// otherwise only the text goes. Lives on the GUI thread, where every button's callback runs.
class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus());

  // Any thread; never blocks. No server: logged once, nothing shown, no callback ever runs.
  void notify(const std::string& text, std::vector<ToastAction> actions = {}, int timeout_ms = TOAST_TIMEOUT_MS);

 private Q_SLOTS:
  void on_action_invoked(uint id, const QString& key);
  void on_closed(uint id, uint reason);

 private:
  struct Waiting {
    std::string text;
    std::vector<ToastAction> actions;
    int timeout_ms;
  };

  void ask_capabilities();
  void send(Waiting note);

  QDBusConnection bus_;
  bool asked_ = false;
  std::optional<QStringList> capabilities_;
  std::vector<Waiting> waiting_;  // until the server has said what it can show
  std::map<uint, std::vector<ToastAction>> shown_;
  bool failure_logged_ = false;
};

// The status pill's stand-in where there is none: starts and stops of a recording stay silent,
// and only what went wrong reaches the user.
class NotifiedStatus : public StatusDisplay {
 public:
  explicit NotifiedStatus(std::function<void(const std::string&)> notify) : notify_(std::move(notify)) {}
  void set_status(const std::string& kind, const std::string& text, int auto_hide_ms = 0) override;
  void hide_status() override {}

 private:
  std::function<void(const std::string&)> notify_;
};

}  // namespace dorlix
