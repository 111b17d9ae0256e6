#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorlix {

// A compositor that does not answer a round trip within this long is treated as gone for the call.
inline constexpr int WAYLAND_ROUNDTRIP_TIMEOUT_MS = 1000;

// Reads and dispatches events on `display` until `done` is true. False when `timeout_ms` passed
// first or the connection broke. Never blocks longer than the time-out, unlike wl_display_roundtrip.
bool wayland_dispatch_until(wl_display* display, const std::function<bool()>& done, int timeout_ms);

// A round trip that gives up after `timeout_ms`.
bool wayland_roundtrip(wl_display* display, int timeout_ms = WAYLAND_ROUNDTRIP_TIMEOUT_MS);

// The socket a display name means: empty is WAYLAND_DISPLAY; empty again when that is unset too,
// so nobody silently tries libwayland's default "wayland-0".
std::string wayland_socket_name(const std::string& display);

// A back-end's objects on the connection. They are made inside its tasks and must go before the
// display does, because a proxy outliving its display cannot even be freed.
class WaylandUser {
 public:
  virtual ~WaylandUser() = default;
  // The connection is closing: destroy every proxy made on it. Runs on the wayland thread.
  virtual void drop_proxies() = 0;
};

// One connection to the compositor, owned by the thread "wayland", which dispatches its events
// and runs the tasks other threads hand it. All Wayland calls happen on that thread.
class WaylandConnection {
 public:
  // The connection of this process to `display`, shared while anybody holds it.
  static std::shared_ptr<WaylandConnection> shared(const std::string& display);

  explicit WaylandConnection(std::string display);
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  // Runs `task` on the wayland thread and waits for it, connecting first when there is no live
  // connection. False, with the task not run, when the compositor cannot be reached.
  bool run(const std::function<void()>& task);

  // From then on `user` hears when the connection closes. Any thread.
  void add_user(WaylandUser* user);
  // Drops the user's proxies and forgets it; after this no callback reaches it. Any thread.
  void remove_user(WaylandUser* user);

  // Inside a task only.
  wl_display* display() const { return display_; }
  // The highest version of `interface` the compositor offers; 0 when it offers none.
  uint32_t version(const std::string& interface) const;
  // Binds the first global of that interface at the lower of its version and `max_version`;
  // nullptr when the compositor offers none.
  void* bind(const wl_interface* interface, uint32_t max_version);
  // A bounded round trip; a connection found broken is closed (and reopened by the next task).
  bool roundtrip(int timeout_ms = WAYLAND_ROUNDTRIP_TIMEOUT_MS);
  const std::string& name() const { return name_; }

 private:
  struct Global {
    uint32_t id;
    std::string interface;
    uint32_t version;
  };
  struct Task;

  void post(std::shared_ptr<Task> task);
  void loop();
  void run_tasks();
  // Dispatches what arrives within `timeout_ms` (-1: until something does) and takes the wake-ups.
  void wait_for_events(int timeout_ms);
  bool connect();
  void close(const char* why);
  void close_if_broken();
  void wake();

  static void on_global(void* data, wl_registry* registry, uint32_t id, const char* interface, uint32_t version);
  static void on_global_remove(void* data, wl_registry* registry, uint32_t id);

  const std::string name_;
  int wake_fd_ = -1;

  std::mutex mutex_;  // guards the queue and the flag only
  std::deque<std::shared_ptr<Task>> queue_;
  bool stopping_ = false;

  // Wayland thread only.
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  std::vector<Global> globals_;
  std::vector<WaylandUser*> users_;
  bool unreachable_logged_ = false;

  std::thread thread_;
};

}  // namespace dorlix
