/*
 * Offers text to other programs as the desktop's clipboard, through the portal session that also
 * types keys. PortalClipboard copies the text, posts it to the worker on the portal thread and
 * waits on a job for the result. The worker makes the offer with SetSelection and remembers the
 * text in offered_; no text travels yet. A later paste arrives as a SelectionTransfer signal, is
 * answered with SelectionWrite, and a SelectionWriter fills the returned descriptor before
 * SelectionWriteDone reports the end. An offer lasts no longer than its session, so the idle timer
 * stands still while one is held.
 */
#include "platform/linux/portal_remote_desktop.h"

#include "core/log.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace dorlix {
namespace {

// The same bytes are served for each of these types, without conversion; a paste asking for
// another type is refused.
const QStringList OFFERED_TEXT_TYPES = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};

// A reader gone away must give EPIPE here, not a SIGPIPE that ends the program: the signal is
// blocked on this thread for the write, and taken if the write raised it.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const ssize_t written = ::write(fd, data, size);
  // Kept aside because sigtimedwait and the mask calls may overwrite errno, which pump() reads
  // after this returns.
  const int error = errno;
  if (written < 0 && error == EPIPE) {
    const timespec no_wait{};
    // With a zero time-out this only polls: it returns the signal's number while one is pending
    // and -1 once none is left. It must come before the mask is restored, or the pending SIGPIPE
    // would be delivered at that moment.
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) {
    }
  }
  // Restores the caller's mask instead of unblocking, so a thread that already blocked SIGPIPE
  // keeps it blocked.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return written;
}

// Writes one paste into the descriptor the portal handed over, as fast as the pasting program
// reads it, and never waits on the portal thread: a reader that stops reading holds up only its
// own paste, and only until `timeout_ms`. The descriptor is closed whatever happens.
class SelectionWriter : public QObject {
 public:
  // Takes over `fd`. Nothing is written until the creator calls pump() once; after that the
  // notifier drives it.
  SelectionWriter(int fd, std::shared_ptr<const std::string> text, int timeout_ms, std::function<void(bool)> done,
                  QObject* parent)
      : QObject(parent),
        fd_(fd),
        text_(std::move(text)),
        done_(std::move(done)),
        writable_(fd, QSocketNotifier::Write, this),
        deadline_(this) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // A descriptor with room counts as writable all the time, so an enabled notifier would fire on
    // each turn of the event loop. pump() turns it on only when a write would block.
    writable_.setEnabled(false);
    connect(&writable_, &QSocketNotifier::activated, this, [this] { pump(); });
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
      logger(LOG_REC)->warn("portal: a pasting program stopped reading; its paste was cut short");
      finish(false);
    });
    // Started once for the whole paste; progress does not extend it.
    deadline_.start(timeout_ms);
  }
  // Closes the descriptor when the parent is deleted in the middle of a paste; `done_` is not
  // called then. After finish() fd_ is -1 and nothing is left to close.
  ~SelectionWriter() override {
    writable_.setEnabled(false);
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes until the text is gone or the descriptor is full. With 100000 bytes and room for 65536,
  // the first write sets written_ to 65536, the next gives EAGAIN, and the notifier later resumes
  // at that offset. Empty text skips the loop and succeeds at once.
  void pump() {
    while (written_ < text_->size()) {
      const ssize_t n = write_without_sigpipe(fd_, text_->data() + written_, text_->size() - written_);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writable_.setEnabled(true);
        return;
      } else {
        logger(LOG_REC)->warn("portal: a paste failed after {} bytes: {}", written_, std::strerror(errno));
        finish(false);
        return;
      }
    }
    finish(true);
  }

 private:
  // Runs its body once; later calls find fd_ at -1. The notifier goes off before the close so that
  // it never watches a closed descriptor, and the reader sees end of file before `done` reports
  // the result.
  void finish(bool ok) {
    if (fd_ < 0) return;
    writable_.setEnabled(false);
    deadline_.stop();
    ::close(fd_);
    fd_ = -1;
    // Deferred, because this may be running inside a signal of writable_ or deadline_, which are
    // members of this object.
    deleteLater();
    if (auto done = std::exchange(done_, {})) done(ok);
  }

  int fd_;
  std::shared_ptr<const std::string> text_;
  std::function<void(bool)> done_;
  QSocketNotifier writable_;
  QTimer deadline_;
  std::size_t written_ = 0;
};

// Only builds the message; the callers choose how to send it and how long to wait.
QDBusMessage clipboard_call(const QString& method, const QVariantList& args) {
  QDBusMessage message = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, CLIPBOARD_PORTAL, method);
  message.setArguments(args);
  return message;
}

}  // namespace

// Blocks the portal thread for at most the call time-out. A good reply is not yet a grant: Start's
// results decide clipboard_enabled_.
void RemoteDesktopWorker::request_clipboard(const QString& session) {
  const QDBusMessage reply =
      bus_->call(CLIPBOARD_PORTAL, "RequestClipboard", {QVariant::fromValue(QDBusObjectPath(session)), QVariantMap()},
                 options_.call_timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    // The keys still work without it.
    logger(LOG_REC)->warn("portal: RequestClipboard failed: {} {}", reply.errorName().toStdString(),
                          reply.errorMessage().toStdString());
  }
}

// The log line only explains the refusal; when_open() is what fails the job.
void RemoteDesktopWorker::set_selection(std::shared_ptr<const std::string> text,
                                        const std::shared_ptr<PortalJob>& job) {
  if (declined_ && !shutting_down_) {
    logger(LOG_REC)->info("portal: clipboard not set: the remote desktop session was declined earlier");
  }
  when_open([this, text = std::move(text), job] { offer_text(text, job); }, job);
}

// Claims the job first, so that a caller who already gave up and reported failure does not see the
// clipboard change later.
void RemoteDesktopWorker::offer_text(const std::shared_ptr<const std::string>& text,
                                     const std::shared_ptr<PortalJob>& job) {
  if (!job->claim()) return;
  if (!clipboard_offered() || !clipboard_enabled_) {
    logger(LOG_REC)->warn("portal: clipboard not set: the desktop did not enable it for this session");
    job->finish(false);
    return;
  }
  const QString session = session_;
  const QVariantMap options{{"mime_types", OFFERED_TEXT_TYPES}};
  const QDBusMessage call = clipboard_call("SetSelection", {QVariant::fromValue(QDBusObjectPath(session)), options});
  auto* watcher = new QDBusPendingCallWatcher(bus_->connection().asyncCall(call, options_.call_timeout_ms), this);
  // While this is above zero, on_selection_owner_changed() ignores ownership news. The reply
  // handler lowers it before any of its early returns, so a failed offer cannot leave it raised.
  ++selections_pending_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, text, job, session] {
    watcher->deleteLater();
    --selections_pending_;
    if (shutting_down_) {
      job->finish(false);
      return;
    }
    if (watcher->isError()) {
      logger(LOG_REC)->warn("portal: SetSelection failed: {} {}", watcher->error().name().toStdString(),
                            watcher->error().message().toStdString());
      job->finish(false);
      return;
    }
    // The session may have closed, or been replaced, while the call was under way. Storing the
    // text now would keep a session open for an offer it does not hold.
    if (session != session_) {
      logger(LOG_REC)->warn("portal: clipboard not set: the session ended meanwhile");
      job->finish(false);
      return;
    }
    offered_ = text;
    // Closing an idle session would take the offer with it, so the timer waits until
    // release_offer().
    idle_.stop();
    job->finish(true);
  });
}

// The signal carries the session, the wanted type and a serial naming this one transfer. A refusal
// is also reported under that serial, so the portal learns that the transfer is over.
void RemoteDesktopWorker::on_selection_transfer(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  const QString session = path_or_string(args.value(0));
  if (shutting_down_ || session.isEmpty() || session != session_) return;
  const QString mime_type = args.value(1).toString();
  const uint serial = args.value(2).toUInt();
  if (!offered_ || !OFFERED_TEXT_TYPES.contains(mime_type)) {
    logger(LOG_REC)->debug("portal: a paste as {} refused: nothing such is offered", mime_type.toStdString());
    write_done(session, serial, false);
    return;
  }
  serve_transfer(session, serial);
}

void RemoteDesktopWorker::serve_transfer(const QString& session, uint serial) {
  // A copy of the pointer, so this paste delivers the text offered when it was requested even if a
  // new offer replaces offered_ meanwhile.
  std::shared_ptr<const std::string> text = offered_;
  auto* watcher = new QDBusPendingCallWatcher(
      bus_->connection().asyncCall(
          clipboard_call("SelectionWrite", {QVariant::fromValue(QDBusObjectPath(session)), serial}),
          options_.call_timeout_ms),
      this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, session, serial, text] {
    watcher->deleteLater();
    if (shutting_down_) return;
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
    if (reply.isError() || !reply.value().isValid()) {
      logger(LOG_REC)->warn("portal: SelectionWrite gave no descriptor: {} {}", reply.error().name().toStdString(),
                            reply.error().message().toStdString());
      write_done(session, serial, false);
      return;
    }
    // The reply's descriptor closes with it; the writer keeps a copy of its own.
    const int fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      logger(LOG_REC)->warn("portal: paste descriptor not kept: {}", std::strerror(errno));
      write_done(session, serial, false);
      return;
    }
    // The worker is the parent, so the writer and its callback, which uses `this`, do not outlive
    // it.
    auto* writer = new SelectionWriter(
        fd, text, options_.transfer_timeout_ms, [this, session, serial](bool ok) { write_done(session, serial, ok); },
        this);
    // Short text is often written completely here, without a turn of the event loop.
    writer->pump();
  });
}

// Ends a transfer, whether served or refused. Writers can finish late, hence the check for a bus
// that shut_down() has dropped.
void RemoteDesktopWorker::write_done(const QString& session, uint serial, bool success) {
  if (shutting_down_ || !bus_) return;
  // Nothing follows from its answer.
  bus_->connection().asyncCall(
      clipboard_call("SelectionWriteDone", {QVariant::fromValue(QDBusObjectPath(session)), serial, success}),
      options_.call_timeout_ms);
}

void RemoteDesktopWorker::on_selection_owner_changed(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  if (shutting_down_ || session_.isEmpty() || path_or_string(args.value(0)) != session_) return;
  // Sent before the portal took an offer still being made, so it says nothing about that offer.
  if (selections_pending_ > 0) return;
  const QVariantMap options = vardict(args.value(1));
  // A signal that does not say who owns the selection leaves the offer in place.
  if (!options.contains("session_is_owner") || options.value("session_is_owner").toBool()) return;
  release_offer();
}

// Pastes already running hold their own pointer to the text and go on. The session now counts as
// unused and gets the idle delay again.
void RemoteDesktopWorker::release_offer() {
  if (!offered_) return;
  logger(LOG_REC)->debug("portal: another program took the clipboard");
  offered_.reset();
  if (state_ == State::open) idle_.start(options_.idle_close_ms);
}

// The signals come from the portal object, not from one session, so the handlers compare the
// session themselves. Disconnecting needs the same arguments as connecting.
void RemoteDesktopWorker::watch_clipboard(bool on) {
  QDBusConnection& connection = bus_->connection();
  if (on) {
    connection.connect(PORTAL_SERVICE, PORTAL_PATH, CLIPBOARD_PORTAL, "SelectionTransfer", this,
                       SLOT(on_selection_transfer(QDBusMessage)));
    connection.connect(PORTAL_SERVICE, PORTAL_PATH, CLIPBOARD_PORTAL, "SelectionOwnerChanged", this,
                       SLOT(on_selection_owner_changed(QDBusMessage)));
  } else {
    connection.disconnect(PORTAL_SERVICE, PORTAL_PATH, CLIPBOARD_PORTAL, "SelectionTransfer", this,
                          SLOT(on_selection_transfer(QDBusMessage)));
    connection.disconnect(PORTAL_SERVICE, PORTAL_PATH, CLIPBOARD_PORTAL, "SelectionOwnerChanged", this,
                          SLOT(on_selection_owner_changed(QDBusMessage)));
  }
}

namespace {

class PortalClipboard final : public ClipboardBackend {
 public:
  explicit PortalClipboard(std::shared_ptr<RemoteDesktopSession> session) : session_(std::move(session)) {}

  std::string name() const override { return "portal-clipboard"; }

  // The portal has one clipboard and no primary selection.
  bool set_text(const std::string& text, bool /*primary_too*/) override {
    try {
      auto job = std::make_shared<PortalJob>();
      // A copy of its own, since pastes may read it long after set_text() has returned.
      auto offered = std::make_shared<const std::string>(text);
      session_->post([offered, job](RemoteDesktopWorker& worker) { worker.set_selection(offered, job); });
      return session_->wait(*job, "the clipboard was not set");
    } catch (const std::exception& e) {
      logger(LOG_REC)->warn("portal: clipboard not set: {}", e.what());
      return false;
    }
  }

 private:
  // Shared with the key backend; the session shuts down when its last holder goes.
  std::shared_ptr<RemoteDesktopSession> session_;
};

}  // namespace

std::unique_ptr<ClipboardBackend> make_portal_clipboard(std::shared_ptr<RemoteDesktopSession> session) {
  return std::make_unique<PortalClipboard>(std::move(session));
}

}  // namespace dorlix
