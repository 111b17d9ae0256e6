#pragma once

#include "platform/linux/portal_bus.h"
#include "platform/linux/portal_thread.h"

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dorlix {

// One piece of work handed from a caller to the portal thread. The caller stops waiting for the
// session after a while; work it gave up on must never be done later (a chord typed into
// whatever has the focus by then).
class PortalJob {
 public:
  enum class State { waiting = 1, claimed, done, abandoned };

  // Portal thread: false when the caller gave up.
  bool claim();
  void finish(bool ok);
  // Caller: waits `open_ms` for the portal thread to take the job, then `work_ms` for it to be
  // done. False, and the job abandoned, when either runs out.
  bool wait(std::chrono::milliseconds open_ms, std::chrono::milliseconds work_ms, bool* timed_out);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::waiting;
  bool ok_ = false;
};

// The RemoteDesktop session both the key back-end and the clipboard back-end use. Lives on the
// thread "portal"; every method runs there.
class RemoteDesktopWorker : public QObject {
  Q_OBJECT
 public:
  RemoteDesktopWorker(RemoteDesktopOptions options, bool want_clipboard);

  // Connects and checks the portal; the error, or empty.
  std::string begin();
  // Whether the session asks for the clipboard: wanted, and the portal offers it. Set by `begin`.
  bool clipboard_offered() const { return clipboard_version_ > 0; }
  void prepare();
  void send(KeyChord chord, const std::shared_ptr<PortalJob>& job);
  void set_selection(std::shared_ptr<const std::string> text, const std::shared_ptr<PortalJob>& job);
  void shut_down();

 private Q_SLOTS:
  void on_session_closed(const QDBusMessage& message);
  void on_idle();
  void on_portal_gone();
  void on_selection_transfer(const QDBusMessage& message);
  void on_selection_owner_changed(const QDBusMessage& message);

 private:
  enum class State { closed = 1, opening, open };

  // Runs `work` once the session is open, opening it when needed; the job fails when it cannot.
  void when_open(std::function<void()> work, std::shared_ptr<PortalJob> job);
  void open();
  void select_devices(const QString& session);
  void request_clipboard(const QString& session);
  void start_session(const QString& session);
  void opened(const std::string& error, const QString& session, bool declined);
  void type_chord(KeyChord chord, const std::shared_ptr<PortalJob>& job);
  bool notify(int keysym, bool pressed);
  void offer_text(const std::shared_ptr<const std::string>& text, const std::shared_ptr<PortalJob>& job);
  void serve_transfer(const QString& session, uint serial);
  void write_done(const QString& session, uint serial, bool success);
  void release_offer();
  void session_ended();
  void drop_session();
  void watch_closed(const QString& session, bool on);
  void watch_clipboard(bool on);

  struct Waiting {
    std::function<void()> work;
    std::shared_ptr<PortalJob> job;
  };

  RemoteDesktopOptions options_;
  bool want_clipboard_;
  std::unique_ptr<PortalBus> bus_;
  uint32_t version_ = 0;
  uint32_t clipboard_version_ = 0;
  State state_ = State::closed;
  QString session_;
  bool declined_ = false;
  bool shutting_down_ = false;
  bool clipboard_enabled_ = false;  // Start granted the clipboard for this session
  // The text offered; while set, the session stays open, since closing it drops the offer.
  std::shared_ptr<const std::string> offered_;
  int selections_pending_ = 0;  // SetSelection calls not answered yet
  std::vector<Waiting> waiting_;
  QTimer idle_;
};

// The portal thread and its worker, shared by the back-ends of one session.
class RemoteDesktopSession {
 public:
  // Throws std::runtime_error when the portal offers no RemoteDesktop or no Qt application exists.
  RemoteDesktopSession(const RemoteDesktopOptions& options, bool want_clipboard);
  ~RemoteDesktopSession();
  RemoteDesktopSession(const RemoteDesktopSession&) = delete;
  RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

  const RemoteDesktopOptions& options() const { return options_; }
  bool clipboard_offered() const { return clipboard_offered_; }
  // Queues `fn` with the worker to the portal thread.
  void post(std::function<void(RemoteDesktopWorker&)> fn);
  // Waits on a job posted with `post`, as long as the options allow; false when it failed or
  // the session did not open in time (logged as `what`).
  bool wait(PortalJob& job, const char* what);

 private:
  void shut_down();

  RemoteDesktopOptions options_;
  std::unique_ptr<PortalThread> thread_;
  RemoteDesktopWorker* worker_ = nullptr;
  bool clipboard_offered_ = false;
};

// The clipboard back-end of a session that asked for the clipboard.
std::unique_ptr<ClipboardBackend> make_portal_clipboard(std::shared_ptr<RemoteDesktopSession> session);

}  // namespace dorlix
