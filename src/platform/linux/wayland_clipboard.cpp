/*
 * Puts text on the clipboard through a Wayland data-control protocol and serves it to pasting
 * applications until another client takes the selection. The factory asks the compositor which
 * protocol it offers and builds the one template for it. Setting text runs on the shared
 * connection's Wayland thread, which creates a source per selection and waits for the compositor's
 * confirmation; paste requests later arrive there as callbacks and are passed to threads of their
 * own. Protocol objects are used on the Wayland thread alone, are dropped when the connection
 * closes, and are made again by the next request.
 */
#include "platform/wayland_client.h"

#include "core/log.h"
#include "core/threads.h"
#include "platform/linux/wayland_connection.h"

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace dorlix {
namespace {

// A pasting application that stops reading gets this long before its paste is given up.
constexpr int PASTE_WRITE_TIMEOUT_MS = 5000;

// Every source offers all of these names, and each of them is answered with the same bytes.
const char* const TEXT_TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};

// Writes the text into a pasting application's pipe on a thread of its own, so a reader that never
// reads holds up only that thread, and only for a while.
void serve_paste(int fd, const std::shared_ptr<const std::string>& text) {
  // The lambda holds its own reference to the text, so a paste under way survives the cancelling
  // of its source. The descriptor belongs to this thread from here on.
  start_background("clipboard-send", [fd, text] {
    // A reader gone away must give EPIPE here, not a SIGPIPE that ends the program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask applies to this thread alone; the rest of the program keeps its own handling of
    // SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // A blocking write could not be given up, so a full pipe must return EAGAIN and leave the
    // waiting to poll().
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t written = 0;
    while (written < text->size()) {
      const ssize_t n = write(fd, text->data() + written, text->size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd writable{fd, POLLOUT, 0};
        // The limit covers one stall, not the whole paste: each time the pipe takes more bytes,
        // the next wait starts again at 5000 ms. A long text with a slow but steady reader
        // therefore still arrives complete.
        if (poll(&writable, 1, PASTE_WRITE_TIMEOUT_MS) <= 0) {
          logger(LOG_REC)->warn("clipboard: a pasting application stopped reading; its paste was cut short");
          break;
        }
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    // Closing is what tells the reader that the text has ended, so it happens on every way out of
    // the loop, a cut-short paste included.
    close(fd);
    // The signal a closed pipe raised is pending on this thread; take it before unblocking ever could.
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) {
    }
  });
}

// ext-data-control-v1 and wlr-data-control-unstable-v1 are the same protocol under two names;
// the clipboard below is written once against these traits.
#define DORLIX_DATA_CONTROL_API(Traits, prefix, label, max_version, primary_since)                                  \
  struct Traits {                                                                                                   \
    using Manager = prefix##_manager_v1;                                                                            \
    using Device = prefix##_device_v1;                                                                              \
    using Source = prefix##_source_v1;                                                                              \
    using Offer = prefix##_offer_v1;                                                                                \
    using DeviceListener = prefix##_device_v1_listener;                                                             \
    using SourceListener = prefix##_source_v1_listener;                                                             \
    static constexpr const char* NAME = label;                                                                      \
    static constexpr uint32_t MAX_VERSION = max_version;                                                            \
    static constexpr uint32_t PRIMARY_SINCE = primary_since;                                                        \
    static const wl_interface* manager_interface() { return &prefix##_manager_v1_interface; }                       \
    static Source* create_source(Manager* manager) { return prefix##_manager_v1_create_data_source(manager); }      \
    static Device* get_device(Manager* manager, wl_seat* seat) {                                                    \
      return prefix##_manager_v1_get_data_device(manager, seat);                                                    \
    }                                                                                                               \
    static void listen(Device* device, const DeviceListener* listener, void* data) {                                \
      prefix##_device_v1_add_listener(device, listener, data);                                                      \
    }                                                                                                               \
    static void listen(Source* source, const SourceListener* listener, void* data) {                                \
      prefix##_source_v1_add_listener(source, listener, data);                                                      \
    }                                                                                                               \
    static void offer(Source* source, const char* type) { prefix##_source_v1_offer(source, type); }                 \
    static void set_selection(Device* device, Source* source) { prefix##_device_v1_set_selection(device, source); } \
    static void set_primary_selection(Device* device, Source* source) {                                             \
      prefix##_device_v1_set_primary_selection(device, source);                                                     \
    }                                                                                                               \
    static void destroy(Manager* manager) { prefix##_manager_v1_destroy(manager); }                                 \
    static void destroy(Device* device) { prefix##_device_v1_destroy(device); }                                     \
    static void destroy(Source* source) { prefix##_source_v1_destroy(source); }                                     \
    static void destroy(Offer* offer) { prefix##_offer_v1_destroy(offer); }                                         \
  };

// The two numbers are the highest version bound and the first version with a primary selection. A
// compositor with version 1 of wlr-data-control thus gets the clipboard only, while
// ext-data-control has both from version 1.
DORLIX_DATA_CONTROL_API(ExtDataControl, ext_data_control, "ext-data-control", 1, 1)
DORLIX_DATA_CONTROL_API(WlrDataControl, zwlr_data_control, "wlr-data-control", 2, 2)
#undef DORLIX_DATA_CONTROL_API

template <class Api>
class DataControlClipboard : public ClipboardBackend, private WaylandUser {
 public:
  explicit DataControlClipboard(std::shared_ptr<WaylandConnection> connection) : connection_(std::move(connection)) {
    // From here on the connection calls drop_proxies() whenever it closes, so no proxy outlives
    // its display.
    connection_->add_user(this);
  }

  // Waits until the Wayland thread has destroyed the proxies, so no callback can reach this object
  // afterwards. It has to happen in this destructor, while the members that drop_proxies() uses
  // still exist.
  ~DataControlClipboard() override { connection_->remove_user(this); }

  // Sets everything up before the first copy. The round trip makes the compositor process the
  // binds and the device request, so a refusal shows here and not when text is first set.
  void open() {
    std::string why;
    if (!connection_->run([&] {
          if (ready(&why) && !connection_->roundtrip()) why = "the compositor did not answer";
        })) {
      why = "no Wayland compositor answers";
    }
    if (!why.empty()) throw std::runtime_error(why);
  }

  std::string name() const override { return Api::NAME; }

  // Callable from any thread: the work goes to the Wayland thread and this call waits for it,
  // which is why the lambda may capture locals by reference. Failures and exceptions end as a
  // warning and false.
  bool set_text(const std::string& text, bool primary_too) override {
    std::string why;
    bool set = false;
    try {
      if (!connection_->run([&] { set = own(text, primary_too, &why); })) why = "no Wayland compositor answers";
    } catch (const std::exception& error) {
      why = error.what();
    }
    if (!set) logger(LOG_REC)->warn("clipboard ({}): text not set: {}", Api::NAME, why);
    return set;
  }

 private:
  // What one selection offers, alive until the compositor cancels it.
  struct Offered {
    // The source's callbacks receive only this struct, so it carries the way back to the clipboard
    // and its own key in live_.
    DataControlClipboard* owner;
    uint64_t serial;
    typename Api::Source* source;
    // Shared with the paste threads, which may still be writing it after this entry is gone.
    std::shared_ptr<const std::string> text;
  };

  // Wayland thread from here on.
  bool ready(std::string* why) {
    // Three states are possible: device present, nothing to do; manager but no device, when the
    // seat's device has finished and only a new one is needed; neither, at first use or after the
    // connection closed, when all is bound afresh.
    if (device_) return true;
    if (!manager_) {
      // An interface that is not offered has version 0, which the minimum keeps. A compositor at
      // version 1 with a maximum of 2 gives 1.
      version_ = std::min(connection_->version(Api::manager_interface()->name), Api::MAX_VERSION);
      if (version_ == 0) {
        *why = std::string("the compositor no longer offers ") + Api::manager_interface()->name;
        return false;
      }
      if (!connection_->version(wl_seat_interface.name)) {
        *why = "the compositor offers no seat";
        return false;
      }
      manager_ = static_cast<typename Api::Manager*>(connection_->bind(Api::manager_interface(), version_));
      seat_ = static_cast<wl_seat*>(connection_->bind(&wl_seat_interface, 1));
    }
    // The last entry is the primary selection's event. It shares the handler of the ordinary one,
    // since both only have an offer to throw away.
    static const typename Api::DeviceListener listener{&on_data_offer, &on_selection, &on_finished, &on_selection};
    device_ = Api::get_device(manager_, seat_);
    Api::listen(device_, &listener, this);
    return true;
  }

  // Takes the selection and reports true only once the compositor has processed the request and
  // left every new source alive.
  bool own(const std::string& text, bool primary_too, std::string* why) {
    if (!ready(why)) return false;
    auto shared_text = std::make_shared<const std::string>(text);
    // Serials are kept instead of pointers because the round trip below may run on_cancelled(),
    // which frees the entry.
    std::vector<uint64_t> mine{offer(shared_text)};
    Api::set_selection(device_, live_.at(mine.back())->source);
    if (primary_too && version_ >= Api::PRIMARY_SINCE) {
      // A source serves one selection only.
      mine.push_back(offer(shared_text));
      Api::set_primary_selection(device_, live_.at(mine.back())->source);
    }
    // Whoever pastes right after must find our text, not the one before.
    if (!connection_->roundtrip()) {
      *why = device_ ? "the compositor did not confirm in time" : "the connection to the compositor broke";
      return false;
    }
    // A cancellation that came in during the round trip has already removed its serial from live_,
    // so a missing serial means the selection was not kept.
    for (uint64_t serial : mine) {
      if (!live_.count(serial)) {
        *why = "the compositor cancelled the selection at once";
        return false;
      }
    }
    return true;
  }

  // Creates a source with all text types on it, not yet attached to a selection. The types must be
  // offered first, as the protocol does not allow adding them once the source is set.
  uint64_t offer(std::shared_ptr<const std::string> text) {
    static const typename Api::SourceListener listener{&on_send, &on_cancelled};
    const uint64_t serial = ++last_serial_;
    auto offered = std::make_unique<Offered>(Offered{this, serial, Api::create_source(manager_), std::move(text)});
    // The listener keeps this raw pointer. It stays valid when the unique_ptr moves into live_,
    // because the struct itself does not move.
    Api::listen(offered->source, &listener, offered.get());
    for (const char* type : TEXT_TYPES) Api::offer(offered->source, type);
    live_.emplace(serial, std::move(offered));
    return serial;
  }

  // An unknown serial is ignored. The source is destroyed before its entry, as the entry is the
  // callback data the source points to.
  void forget(uint64_t serial) {
    auto found = live_.find(serial);
    if (found == live_.end()) return;
    Api::destroy(found->second->source);
    live_.erase(found);
  }

  // Runs on the Wayland thread while the display is still connected, since destroying a proxy
  // needs it. A second call finds nothing left and does no harm.
  void drop_proxies() override {
    while (!live_.empty()) forget(live_.begin()->first);
    for (auto* offer : offers_) Api::destroy(offer);
    offers_.clear();
    if (device_) Api::destroy(device_);
    if (manager_) Api::destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    // Null pointers are what makes ready() bind everything again on the next connection.
    device_ = nullptr;
    manager_ = nullptr;
    seat_ = nullptr;
  }

  // The requested type is ignored because all types carry the same text. The write goes to another
  // thread, so a slow reader cannot stall the Wayland events.
  static void on_send(void* data, typename Api::Source*, const char*, int32_t fd) {
    serve_paste(fd, static_cast<Offered*>(data)->text);
  }

  // Another client took the selection: nobody can ask us for this text any more.
  static void on_cancelled(void* data, typename Api::Source*) {
    auto* offered = static_cast<Offered*>(data);
    // This frees *offered, so nothing may use it after the call.
    offered->owner->forget(offered->serial);
  }

  // Offers of what others copy arrive too; we never read them.
  static void on_data_offer(void* data, typename Api::Device*, typename Api::Offer* offer) {
    // Each offer is a new proxy that we own; it is remembered so that it can be destroyed even if
    // no selection event follows.
    static_cast<DataControlClipboard*>(data)->offers_.insert(offer);
  }

  static void on_selection(void* data, typename Api::Device*, typename Api::Offer* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    // A null offer means the selection is empty. Only an offer still in the set is destroyed, so
    // none is destroyed twice.
    if (offer && self->offers_.erase(offer)) Api::destroy(offer);
  }

  // The seat went away; the next text asks for a new device.
  static void on_finished(void* data, typename Api::Device*) {
    // Manager and seat stay bound; a null device alone makes ready() request another.
    auto* self = static_cast<DataControlClipboard*>(data);
    Api::destroy(self->device_);
    self->device_ = nullptr;
  }

  std::shared_ptr<WaylandConnection> connection_;
  // The version the manager is bound at; it decides whether the primary selection may be used.
  uint32_t version_ = 0;
  typename Api::Manager* manager_ = nullptr;
  wl_seat* seat_ = nullptr;
  typename Api::Device* device_ = nullptr;
  // Counts up and is never reset, so a cancelled source's serial cannot come to mean a newer one.
  uint64_t last_serial_ = 0;
  // Sources the compositor has not cancelled, by serial. Setting new text does not remove the old
  // entry; the compositor's cancel event does.
  std::map<uint64_t, std::unique_ptr<Offered>> live_;
  std::set<typename Api::Offer*> offers_;
};

template <class Api>
std::unique_ptr<ClipboardBackend> open_clipboard(std::shared_ptr<WaylandConnection> connection) {
  auto clipboard = std::make_unique<DataControlClipboard<Api>>(std::move(connection));
  // If this throws, the clipboard's destructor runs and takes it off the connection's list of
  // users.
  clipboard->open();
  return clipboard;
}

}  // namespace

std::unique_ptr<ClipboardBackend> make_data_control_clipboard(const std::string& display) {
  auto connection = WaylandConnection::shared(display);
  uint32_t ext = 0;
  uint32_t wlr = 0;
  // The list of globals belongs to the Wayland thread, so the versions are read there; run()
  // returns only after both are filled in.
  if (!connection->run([&] {
        ext = connection->version(ext_data_control_manager_v1_interface.name);
        wlr = connection->version(zwlr_data_control_manager_v1_interface.name);
      })) {
    throw std::runtime_error("no Wayland compositor answers on '" + wayland_socket_name(display) + "'");
  }
  std::unique_ptr<ClipboardBackend> clipboard;
  // ext-data-control is preferred when both are offered. A failure to open it is passed to the
  // caller, with no second attempt through wlr-data-control.
  if (ext) {
    clipboard = open_clipboard<ExtDataControl>(connection);
  } else if (wlr) {
    clipboard = open_clipboard<WlrDataControl>(connection);
  } else {
    throw std::runtime_error("the compositor offers no data-control protocol");
  }
  logger(LOG_REC)->info("clipboard: {} ready on '{}'", clipboard->name(), wayland_socket_name(display));
  return clipboard;
}

}  // namespace dorlix
