/*
 * Keeps a Wayland connection per display name on a thread of its own and lets other threads use it
 * through queued tasks. A caller posts a task, wakes the thread through an eventfd and waits on
 * the task's promise; the thread connects if the task needs a display, runs it, and then sleeps in
 * poll() on both descriptors. The mutex guards just the queue and the stop flag, as display,
 * globals and users belong to the thread. When the connection breaks, users drop their proxies
 * before the disconnect. Free functions add dispatching with a time limit and a one-off probe.
 */
#include "platform/linux/wayland_connection.h"

#include "core/log.h"
#include "core/threads.h"
#include "platform/desktop_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace dorlix {

// Dispatches events until done() holds. False means the time ran out or the connection failed;
// even with done() true, a display in error gives false.
bool wayland_dispatch_until(wl_display* display, const std::function<bool()>& done, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const int fd = wl_display_get_fd(display);
  while (!done()) {
    // Reading may be prepared only while no events are queued, so those are dispatched first. Each
    // successful prepare must be paired with a read or a cancel, hence the cancel on every exit
    // below.
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    // The events just dispatched may have been the awaited ones; polling now could wait for
    // something that has already come.
    if (done()) {
      wl_display_cancel_read(display);
      return true;
    }
    short events = POLLIN;
    // Requests must leave before we wait for their answer. EAGAIN means the socket is full, so
    // poll() also waits for room and the next round flushes again.
    if (wl_display_flush(display) < 0) {
      if (errno != EAGAIN) {
        wl_display_cancel_read(display);
        return false;
      }
      events |= POLLOUT;
    }
    // Counted afresh each round towards a fixed deadline: with 5000 ms allowed and 1200 gone, 3800
    // remain. Unrelated events thus cannot extend the wait.
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left_ms <= 0) {
      wl_display_cancel_read(display);
      return false;
    }
    pollfd ready{fd, events, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left_ms));
    // A time-out, an interrupted poll() or a socket that is only writable brings nothing to read;
    // the next round flushes again or finds the time used up.
    if (polled <= 0 || !(ready.revents & (POLLIN | POLLHUP | POLLERR))) {
      wl_display_cancel_read(display);
      if (polled < 0 && errno != EINTR) return false;
      continue;
    }
    if (wl_display_read_events(display) < 0) return false;
    if (wl_display_dispatch_pending(display) < 0) return false;
  }
  return wl_display_get_error(display) == 0;
}

// The compositor answers a sync only after handling the requests sent before it, so true means all
// of those have been processed.
bool wayland_roundtrip(wl_display* display, int timeout_ms) {
  static const wl_callback_listener listener{
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  bool answered = false;
  wl_callback* callback = wl_display_sync(display);
  if (!callback) return false;
  // The flag lives on this stack frame, so the callback must be destroyed before returning,
  // whether it was answered or not.
  wl_callback_add_listener(callback, &listener, &answered);
  const bool ok = wayland_dispatch_until(
      display, [&] { return answered; }, timeout_ms);
  // An answer arriving later finds a destroyed proxy, which libwayland discards.
  wl_callback_destroy(callback);
  return ok;
}

std::string wayland_socket_name(const std::string& display) {
  if (!display.empty()) return display;
  const char* env = std::getenv("WAYLAND_DISPLAY");
  return env ? env : "";
}

// Uses a connection of its own and closes it again. The map is empty both on failure and when
// nothing is offered; `answered` tells the two apart.
std::map<std::string, uint32_t> probe_wayland_globals(const std::string& wayland_display, bool* answered) {
  std::map<std::string, uint32_t> globals;
  if (answered) *answered = false;
  const std::string socket = wayland_socket_name(wayland_display);
  if (socket.empty()) return globals;
  wl_display* display = wl_display_connect(socket.c_str());
  if (!display) return globals;
  static const wl_registry_listener listener{
      [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t version) {
        auto& found = *static_cast<std::map<std::string, uint32_t>*>(data);
        // An interface can be announced several times, such as one output per screen; versions 3
        // and 4 are recorded as 4.
        found[interface] = std::max(found[interface], version);
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &globals);
  // A compositor that accepted the socket but hangs must not hold up the start.
  const bool ok = wayland_roundtrip(display, WAYLAND_ROUNDTRIP_TIMEOUT_MS);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  // A list cut off by the time-out would look like a compositor lacking the missing interfaces.
  if (!ok) globals.clear();
  if (answered) *answered = ok;
  return globals;
}

struct WaylandConnection::Task {
  std::function<void()> body;
  // False for work that must run even when no compositor can be reached.
  bool needs_display;
  // False when the body never ran, true when it did, or the exception it threw.
  std::promise<bool> done;
};

// Callers with the same display string share one connection. The map holds weak references, so the
// connection ends with its last user and a later call makes a new one.
std::shared_ptr<WaylandConnection> WaylandConnection::shared(const std::string& display) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<WaylandConnection>> connections;
  std::lock_guard lock(mutex);
  auto& slot = connections[display];
  auto connection = slot.lock();
  if (!connection) {
    connection = std::make_shared<WaylandConnection>(display);
    slot = connection;
  }
  return connection;
}

WaylandConnection::WaylandConnection(std::string display) : name_(std::move(display)) {
  // Must exist before the thread starts, because the loop polls it at once.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = start_thread("wayland", [this] { loop(); });
}

// The thread finishes the queued tasks before it ends. The last reference must be released on
// another thread, as a thread cannot join itself.
WaylandConnection::~WaylandConnection() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  ::close(wake_fd_);
}

// Runs the body on the Wayland thread and returns false if it was never run. Called on that
// thread, it runs the body directly, since waiting for its own queue would never end.
bool WaylandConnection::run(const std::function<void()>& body) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    if (!display_ && !connect()) return false;
    body();
    close_if_broken();
    return true;
  }
  auto task = std::make_shared<Task>(Task{body, true, {}});
  auto done = task->done.get_future();
  post(task);
  // Every step on the thread is bounded by a time-out, so this wait is too. A task's exception
  // comes back here.
  return done.get();
}

void WaylandConnection::add_user(WaylandUser* user) {
  auto task = std::make_shared<Task>(Task{[this, user] { users_.push_back(user); }, false, {}});
  auto done = task->done.get_future();
  post(task);
  done.wait();
}

// Unregisters and drops the proxies in one task, and waits for it, so the caller may destroy the
// user afterwards.
void WaylandConnection::remove_user(WaylandUser* user) {
  auto task = std::make_shared<Task>(Task{[this, user] {
                                            std::erase(users_, user);
                                            user->drop_proxies();
                                          },
                                          false,
                                          {}});
  auto done = task->done.get_future();
  post(task);
  done.wait();
}

// Highest announced version, or 0 when the interface is absent or there is no connection. To be
// called on the Wayland thread.
uint32_t WaylandConnection::version(const std::string& interface) const {
  uint32_t best = 0;
  for (const auto& global : globals_) {
    if (global.interface == interface) best = std::max(best, global.version);
  }
  return best;
}

void* WaylandConnection::bind(const wl_interface* interface, uint32_t max_version) {
  for (const auto& global : globals_) {
    if (global.interface == interface->name) {
      // A global at version 9 with a maximum of 1 is bound at 1. The caller owns the proxy and has
      // to destroy it in drop_proxies().
      return wl_registry_bind(registry_, global.id, interface, std::min(global.version, max_version));
    }
  }
  return nullptr;
}

// May close the connection, which drops the users' proxies, so callers must not use a proxy after
// false without checking it.
bool WaylandConnection::roundtrip(int timeout_ms) {
  if (!display_) return false;
  const bool ok = wayland_roundtrip(display_, timeout_ms);
  close_if_broken();
  return ok && display_;
}

void WaylandConnection::post(std::shared_ptr<Task> task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      task = nullptr;
    }
  }
  // Still holding the task means the connection is stopping; it is answered here, or its caller
  // would wait forever.
  if (task) {
    task->done.set_value(false);
    return;
  }
  wake();
}

void WaylandConnection::wake() {
  const uint64_t one = 1;
  // The counter only ever needs to be non-zero; a full one (EAGAIN) already is.
  [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void WaylandConnection::loop() {
  for (;;) {
    run_tasks();
    {
      std::lock_guard lock(mutex_);
      // Stopping waits for an empty queue, so every accepted task gets its answer.
      if (stopping_ && queue_.empty()) break;
    }
    // A task posted just before this sleep is not missed: the eventfd stays readable until it is
    // read.
    wait_for_events(-1);
  }
  for (WaylandUser* user : users_) user->drop_proxies();
  users_.clear();
  if (display_) close(nullptr);
}

void WaylandConnection::run_tasks() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      // The task leaves the queue before the lock is released, so other threads can post while its
      // body runs.
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A compositor that closed the connection while we were busy is noticed before the task, so
    // the task goes to a fresh connection instead of failing on the dead one.
    if (task->needs_display && display_) wait_for_events(0);
    if (task->needs_display && !display_ && !connect()) {
      task->done.set_value(false);
      continue;
    }
    try {
      task->body();
      // Closing comes before the promise is fulfilled, so a woken caller already finds the proxies
      // of a broken connection dropped.
      close_if_broken();
      task->done.set_value(true);
    } catch (...) {
      close_if_broken();
      task->done.set_exception(std::current_exception());
    }
  }
}

// Waits for a wake-up or display events; -1 waits without limit, 0 only looks. Without a display
// just the eventfd is polled.
void WaylandConnection::wait_for_events(int timeout_ms) {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
  if (display_) {
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) {
        close_if_broken();
        return;
      }
    }
    fds[1].fd = wl_display_get_fd(display_);
    fds[1].events = POLLIN;
    // A full socket adds a wait for room; other flush errors surface in the read or the error
    // check below.
    if (wl_display_flush(display_) < 0 && errno == EAGAIN) fds[1].events |= POLLOUT;
  }
  const int polled = poll(fds, display_ ? 2 : 1, timeout_ms);
  if (display_) {
    if (polled > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (wl_display_read_events(display_) == 0) wl_display_dispatch_pending(display_);
    } else {
      wl_display_cancel_read(display_);
    }
    close_if_broken();
  }
  // One read resets the counter however many wake-ups it holds. Left unread, it would make every
  // later poll() return at once.
  if (fds[0].revents & POLLIN) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(wake_fd_, &count, sizeof count);
  }
}

// The connection counts as open only once a round trip has filled in the globals. The socket name
// is looked up on every attempt, and an unreachable compositor is logged once until a connection
// succeeds.
bool WaylandConnection::connect() {
  const std::string socket = wayland_socket_name(name_);
  if (!socket.empty()) display_ = wl_display_connect(socket.c_str());
  if (display_) {
    static const wl_registry_listener listener{&WaylandConnection::on_global, &WaylandConnection::on_global_remove};
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &listener, this);
    if (wayland_roundtrip(display_, WAYLAND_ROUNDTRIP_TIMEOUT_MS)) {
      if (unreachable_logged_) logger(LOG_MAIN)->info("wayland: connected to '{}' again", socket);
      unreachable_logged_ = false;
      return true;
    }
    close(nullptr);
  }
  if (!unreachable_logged_) {
    logger(LOG_MAIN)->warn("wayland: no compositor answers on '{}'",
                           socket.empty() ? "(WAYLAND_DISPLAY unset)" : socket);
    unreachable_logged_ = true;
  }
  return false;
}

// A null `why` closes without a log line. The order matters: users' proxies and the registry go
// first, as they need a live display.
void WaylandConnection::close(const char* why) {
  if (why) {
    logger(LOG_MAIN)->warn("wayland: connection to '{}' lost ({}); it is opened again on the next request",
                           wayland_socket_name(name_), why);
  }
  for (WaylandUser* user : users_) user->drop_proxies();
  if (registry_) wl_registry_destroy(registry_);
  registry_ = nullptr;
  globals_.clear();
  wl_display_disconnect(display_);
  display_ = nullptr;
}

void WaylandConnection::close_if_broken() {
  if (!display_) return;
  const int error = wl_display_get_error(display_);
  if (error == 0) return;
  close(error == EPROTO ? "protocol error" : std::strerror(error));
}

void WaylandConnection::on_global(void* data, wl_registry*, uint32_t id, const char* interface, uint32_t version) {
  static_cast<WaylandConnection*>(data)->globals_.push_back({id, interface, version});
}

void WaylandConnection::on_global_remove(void* data, wl_registry*, uint32_t id) {
  // Removed by id, since several globals can share an interface name.
  std::erase_if(static_cast<WaylandConnection*>(data)->globals_,
                [id](const Global& global) { return global.id == id; });
}

}  // namespace dorlix
