#pragma once

#include "platform/compositor_keys.h"
#include "platform/linux/compositor_binds.h"
#include "platform/linux/key_event_orderer.h"
#include "platform/linux/unix_stream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dorlix {

// The compositor answered but refused a command (an unknown keysym, a bad flag).
class CompositorRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One compositor's side of the binds. Called from one thread at a time.
class CompositorLink {
 public:
  enum class Watch { quiet = 1, rebind, lost };

  virtual ~CompositorLink() = default;
  virtual std::string backend_name() const = 0;
  // Connects and checks that the compositor answers; IpcError otherwise.
  virtual void open() = 0;
  virtual void close() = 0;
  // Readable when the compositor has something to say or went away; -1 when there is nothing to watch.
  virtual int watch_fd() const = 0;
  // Reads what made watch_fd readable: nothing of interest, the binds were lost (a config
  // reload), or the compositor went away.
  virtual Watch read_watch() = 0;
  // Press and release binds of one combination. CompositorRefused, or IpcError when the link broke.
  virtual void bind(const CompositorBind& bind, const std::string& quoted_program) = 0;
  virtual void unbind(const CompositorBind& bind) = 0;
};

// The listener over any link: binds at start, watches the compositor on its own thread (named
// after the back-end), re-binds after a reload or a restart, binds the cancel key only while
// recording, and turns the bound commands' reports into key events.
class CompositorKeyListener final : public PlatformKeyListener {
 public:
  CompositorKeyListener(std::unique_ptr<CompositorLink> link, std::string program, CompositorReconnect reconnect,
                        Callback on_key, std::function<void(const std::string&)> on_lost);
  ~CompositorKeyListener() override;

  void set_bindings(const HotkeyBindings& bindings) override;
  void start() override;
  void stop() override;
  bool running() const override { return running_; }
  void set_recording(bool recording) override;
  std::string backend_name() const override { return name_; }

 private:
  // The binds for the hotkeys; throws when there are hotkeys but none can be bound.
  void plan();
  void run();
  // Binds everything wanted now; false when the link broke.
  bool bind_all();
  // Binds or unbinds the cancel key to match what is wanted; false when the link broke.
  bool sync_cancel();
  // False when the link broke (not when the compositor refused).
  bool unbind_quietly(const CompositorBind& bind);
  void deliver(const std::string& keys, KeyAction action, double stamp_s);
  // Key events to the callback: downs in the reported order, ups in reverse. Called with
  // orderer_mutex_ held, so the callback never runs on two threads at once.
  void report(const std::vector<KeyEventOrderer::Event>& events);
  void wake();

  std::unique_ptr<CompositorLink> link_;
  const std::string name_;
  std::string program_;
  const CompositorReconnect reconnect_;
  Callback on_key_;
  std::function<void(const std::string&)> on_lost_;

  HotkeyBindings bindings_;
  std::string quoted_program_;
  std::vector<CompositorBind> binds_;  // every hotkey but cancel
  std::vector<CompositorBind> cancel_binds_;
  std::vector<CompositorBind> bound_;  // what the compositor holds for us now
  bool cancel_bound_ = false;

  std::atomic<bool> want_cancel_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  bool started_ = false;
  bool sink_installed_ = false;
  int wake_[2] = {-1, -1};
  std::thread thread_;

  std::mutex orderer_mutex_;
  KeyEventOrderer orderer_;
};

// The file of the running program, as an absolute path the compositor can start.
std::string own_program_path();

}  // namespace dorlix
