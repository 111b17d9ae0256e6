#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <string>

namespace dorlix {

// One client connection to the PulseAudio (or PipeWire-Pulse) server, served by a thread of its
// own that runs every callback with the connection's lock held.
class PulseConnection {
 public:
  // Connects to `server` (empty: the user's own). Throws SoundServerUnavailable when no server
  // answers within `timeout_s`; never starts a server.
  PulseConnection(const std::string& server, const std::string& thread_name, double timeout_s);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // With the lock held: sleeps until done() holds, woken by every callback that signals the
  // loop. False when `timeout_s` passed first.
  bool wait(const std::function<bool()>& done, double timeout_s);
  // Lock held. `fn` runs on the connection's thread when an established connection is lost.
  void on_lost(std::function<void()> fn) { on_lost_ = std::move(fn); }
  // The server's last error as text.
  std::string last_error() const;

  class Lock {
   public:
    explicit Lock(const PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  void connect(const std::string& server, const std::string& thread_name, double timeout_s);
  void teardown();
  static void state_changed(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
  std::function<void()> on_lost_;
};

}  // namespace dorlix
