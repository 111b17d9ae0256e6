/*
 * Keeps a set of hotkey binds alive in a compositor and turns the reports of the bound commands
 * into key callbacks. start() plans the binds, opens the link, makes the binds, installs the
 * report sink and then starts a thread that watches the link, binds again after a reload and
 * reconnects after a loss. From then on that thread works the link until stop() has ended it;
 * other threads only set flags and wake it through a pipe. Reports arrive through the sink, apart
 * from that thread, so the orderer and the callback are guarded by one mutex.
 */
#include "platform/linux/compositor_key_listener.h"

#include "core/log.h"
#include "core/threads.h"
#include "platform/command_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace dorlix {
namespace {

// Setting the system time does not move this clock. deliver() passes it to the orderer as the time
// of arrival, next to the stamp, which is on the boot clock.
double monotonic_now_s() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A report's stamp is its process's fork time on the boot clock; the hotkeys measure on the wall
// clock. A stamp that is not recent is not trusted: the key is taken as moving now.
double wall_time_of(double stamp_s) {
  // Zero stands for "no usable time" here and below.
  if (stamp_s <= 0) return 0;
  timespec boot{}, wall{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const double age_s = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9 - stamp_s;
  // A stamp up to 0.05 s ahead of the boot clock is still accepted, and its age is then raised to
  // 0 so that the result never lies after the wall time just read. A stamp 0.3 s old gives the
  // wall time minus 0.3 s.
  if (age_s < -0.05 || age_s > 2.0) return 0;
  return static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9 - std::max(age_s, 0.0);
}

ListenerKey named_key(const std::string& name, double stamp_s) {
  ListenerKey key;
  key.name = name;
  key.at_s = wall_time_of(stamp_s);
  return key;
}

// Leaves out the keys text, unlike operator==: "left ctrl+f8" and "right ctrl+f8" differ in keys,
// yet both are "ctrl" with F8 to the compositor.
bool same_combination(const CompositorBind& a, const CompositorBind& b) {
  return a.modifiers == b.modifiers && a.keysym == b.keysym;
}

}  // namespace

// If the link cannot be read the result is empty, which quoted_program() then rejects with an
// exception in start().
std::string own_program_path() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  // The file was replaced by an update while we run; the new one is at the same place.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

// The link must not be null, since name_ is read from it. That works because link_ is declared
// before name_, and members are initialized in the order of declaration.
CompositorKeyListener::CompositorKeyListener(std::unique_ptr<CompositorLink> link, std::string program,
                                             CompositorReconnect reconnect, Callback on_key,
                                             std::function<void(const std::string&)> on_lost)
    : link_(std::move(link)),
      name_(link_->backend_name()),
      program_(std::move(program)),
      reconnect_(reconnect),
      on_key_(std::move(on_key)),
      on_lost_(std::move(on_lost)) {}

CompositorKeyListener::~CompositorKeyListener() { stop(); }

void CompositorKeyListener::set_bindings(const HotkeyBindings& bindings) {
  // The thread reads the planned binds without a lock, so they must not change once start() has
  // run.
  if (started_) {
    logger(LOG_KBD)->warn("{}: hotkeys changed after start are ignored until the next start", name_);
    return;
  }
  bindings_ = bindings;
}

// Sorts the binds into binds_, held all the time, and cancel_binds_, held while recording. A
// hotkey that cannot be bound is logged and skipped, and the rest go on.
void CompositorKeyListener::plan() {
  bool any_hotkey = false;
  for (const HotkeyBinding& binding : bindings_) {
    const bool cancel = binding.name == "cancel";
    // The cancel key does not count as a hotkey: with nothing else configured, start() succeeds
    // with nothing bound.
    if (!cancel && !binding.keys.empty()) any_hotkey = true;
    const BindPlan plan = plan_binds(binding);
    if (!plan.problem.empty()) {
      logger(LOG_KBD)->warn("{}: hotkey '{}' is not bound: {}", name_, binding.name, plan.problem);
      continue;
    }
    auto& target = cancel ? cancel_binds_ : binds_;
    for (const CompositorBind& bind : plan.binds) {
      // Two hotkeys on one key (a hold and a double tap) need one bind.
      const CompositorBind* earlier = nullptr;
      // A cancel key is also compared with the hotkeys planned so far, as a second bind on the
      // same combination would be removed again when recording ends. For an ordinary hotkey both
      // entries are the same list.
      for (const auto* list : {&binds_, &target}) {
        for (const CompositorBind& other : *list) {
          if (!earlier && same_combination(bind, other)) earlier = &other;
        }
      }
      if (!earlier) {
        // The list grows only when earlier is null, so the pointer never outlives a reallocation.
        target.push_back(bind);
      } else if (earlier->keys != bind.keys) {
        logger(LOG_KBD)->warn("{}: {} and {} are the same key to the compositor; it reports {}", name_, earlier->keys,
                              bind.keys, earlier->keys);
      }
    }
  }
  if (any_hotkey && binds_.empty()) throw std::runtime_error(name_ + ": none of the hotkeys can be bound");
}

void CompositorKeyListener::start() {
  // Nothing resets started_, so an object can be started once, even if that start failed or stop()
  // has run since.
  if (started_) throw std::logic_error(name_ + " listener started twice");
  started_ = true;
  const std::string program = program_.empty() ? own_program_path() : program_;
  // Quoting and planning come before the pipe and the link, so a bad path or unusable hotkeys
  // throw before there is anything to undo.
  quoted_program_ = quoted_program(program);
  plan();
  // Both ends are non-blocking: the loops that drain the pipe end when it is empty, and wake()
  // cannot hang when it is full.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  try {
    link_->open();
  } catch (const IpcError& e) {
    throw std::runtime_error(name_ + ": " + e.what());
  }
  for (const CompositorBind& bind : binds_) {
    try {
      link_->bind(bind, quoted_program_);
      bound_.push_back(bind);
    } catch (const std::exception& e) {
      // A start is all or nothing: even a refusal takes back the binds already made, whereas
      // bind_all() skips a refused one later. The first broken link ends the clean-up.
      for (const CompositorBind& done : bound_) {
        if (!unbind_quietly(done)) break;
      }
      // Emptied so that a later stop() does not unbind these again.
      bound_.clear();
      link_->close();
      throw std::runtime_error(name_ + ": binding " + bind.keys + " failed: " + e.what());
    }
  }
  set_command_key_sink(
      [this](const std::string& keys, KeyAction action, double stamp_s) { deliver(keys, action, stamp_s); });
  // Lets stop() clear the sink only if this listener installed it.
  sink_installed_ = true;
  // Set before the thread starts, because the thread sets it to false when it gives up, and a
  // later store here would hide that.
  running_ = true;
  std::string keys;
  for (const CompositorBind& bind : bound_) keys += (keys.empty() ? "" : ", ") + sway_combo(bind);
  logger(LOG_KBD)->info("{}: bound {} to run {}", name_, keys.empty() ? "nothing" : keys, quoted_program_);
  thread_ = start_thread(name_, [this] { run(); });
}

// Can be called repeatedly, and the destructor does so: each step leaves its flag, list or
// descriptor in a state that the next call skips. Except when called from the listener's own
// thread, the join comes before any use of the link, which takes one thread at a time.
void CompositorKeyListener::stop() {
  stopping_ = true;
  if (thread_.joinable()) {
    // stopping_ is already set, so the woken thread sees it on its next check.
    wake();
    // on_lost may stop the listener from its own thread, which ends right after.
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A thread that tried to join itself would get a std::system_error.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (sink_installed_) {
    set_command_key_sink({});
    sink_installed_ = false;
  }
  // A compositor that stopped answering gets no more tries: each would wait for its time-out.
  const bool removed =
      std::all_of(bound_.begin(), bound_.end(), [this](const auto& bind) { return unbind_quietly(bind); });
  if (!bound_.empty())
    logger(LOG_KBD)->info("{}: binds {}", name_, removed ? "removed" : "left behind, the compositor went away");
  bound_.clear();
  cancel_bound_ = false;
  link_->close();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    // With -1 here, wake() does nothing and another stop() does not close a descriptor number that
    // may be in use elsewhere by then.
    fd = -1;
  }
  running_ = false;
}

// Only notes the wish; the binding is done by the listener's thread in sync_cancel(). Before
// start() the wake-up does nothing, but run() reads the flag first thing.
void CompositorKeyListener::set_recording(bool recording) {
  want_cancel_ = recording;
  wake();
}

void CompositorKeyListener::wake() {
  if (wake_[1] < 0) return;
  const char byte = 'x';
  // Non-blocking: a full pipe already holds a wake-up.
  [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
}

// A refusal counts as success because the compositor still answers, so the caller can go on to the
// next bind. Its handler must precede the one for std::exception, its base class.
bool CompositorKeyListener::unbind_quietly(const CompositorBind& bind) {
  try {
    link_->unbind(bind);
  } catch (const CompositorRefused& e) {
    logger(LOG_KBD)->debug("{}: unbinding {} refused: {}", name_, bind.keys, e.what());
  } catch (const std::exception& e) {
    logger(LOG_KBD)->debug("{}: unbinding {} failed: {}", name_, bind.keys, e.what());
    return false;
  }
  return true;
}

bool CompositorKeyListener::bind_all() {
  // Called after a reload or a new connection, when the compositor no longer has the old binds, so
  // they are forgotten rather than unbound. Clearing cancel_bound_ makes sync_cancel() bind the
  // cancel key again if recording is on.
  bound_.clear();
  cancel_bound_ = false;
  for (const CompositorBind& bind : binds_) {
    // Stopping is not a broken link, hence true; run() checks the flag itself, and bound_ lists
    // what stop() has to remove.
    if (stopping_) return true;
    try {
      link_->bind(bind, quoted_program_);
      bound_.push_back(bind);
    } catch (const CompositorRefused& e) {
      logger(LOG_KBD)->warn("{}: the compositor refused to bind {} again: {}", name_, bind.keys, e.what());
    } catch (const IpcError& e) {
      logger(LOG_KBD)->info("{}: binding {} failed: {}", name_, bind.keys, e.what());
      return false;
    }
  }
  return sync_cancel();
}

bool CompositorKeyListener::sync_cancel() {
  // Read once so that the whole pass works towards one state. A change in the meantime sends
  // another wake-up and is handled in the next pass.
  const bool want = want_cancel_;
  if (want == cancel_bound_ || cancel_binds_.empty()) return true;
  for (const CompositorBind& bind : cancel_binds_) {
    const auto it = std::find(bound_.begin(), bound_.end(), bind);
    try {
      if (want && it == bound_.end()) {
        link_->bind(bind, quoted_program_);
        bound_.push_back(bind);
      } else if (!want && it != bound_.end()) {
        // The entry goes first, so a refused unbind is not tried again by stop(). bind refers to
        // cancel_binds_ and stays valid after the erase.
        bound_.erase(it);
        link_->unbind(bind);
      }
    } catch (const CompositorRefused& e) {
      logger(LOG_KBD)->warn("{}: the compositor refused to {} the cancel key {}: {}", name_, want ? "bind" : "unbind",
                            bind.keys, e.what());
    } catch (const IpcError& e) {
      logger(LOG_KBD)->info("{}: {} the cancel key failed: {}", name_, want ? "binding" : "unbinding", e.what());
      return false;
    }
  }
  // Also reached after a refusal, which keeps a refused key from being tried again on every
  // wake-up.
  cancel_bound_ = want;
  return true;
}

// Alternates between two phases: watching a working link, and trying to get a lost one back. It
// ends when stopping_ is set or when reconnecting takes too long.
void CompositorKeyListener::run() {
  std::string reason;
  while (!stopping_) {
    bool connected = sync_cancel();
    if (!connected) reason = "the compositor stopped answering";
    while (connected && !stopping_) {
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {link_->watch_fd(), POLLIN, 0}};
      // A link with nothing to watch returns -1; then only the pipe is polled.
      const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
      // An interrupted poll goes on below with both revents still 0 from the initializer, which
      // leads to a harmless sync_cancel().
      if (::poll(fds, count, -1) < 0 && errno != EINTR) {
        reason = "poll failed";
        connected = false;
        break;
      }
      if (fds[0].revents != 0) {
        char drain[64];
        // Empties the pipe, so several wake-ups lead to one pass; leftover bytes would make the
        // next poll return at once.
        while (::read(wake_[0], drain, sizeof(drain)) > 0) {
        }
      }
      if (stopping_) break;
      // Any event counts, not just POLLIN, so a hang-up or error also reaches read_watch().
      if (count == 2 && fds[1].revents != 0) {
        const CompositorLink::Watch watch = link_->read_watch();
        if (watch == CompositorLink::Watch::lost) {
          reason = "the compositor closed its IPC socket";
          connected = false;
          break;
        }
        if (watch == CompositorLink::Watch::rebind) {
          logger(LOG_KBD)->info("{}: the compositor reloaded its configuration; binding again", name_);
          if (!bind_all()) {
            reason = "binding after a reload failed";
            connected = false;
            break;
          }
        }
      }
      if (!sync_cancel()) {
        reason = "the compositor stopped answering";
        connected = false;
      }
    }
    if (stopping_) break;

    logger(LOG_KBD)->warn("{}: lost the compositor ({}); binding again when it is back", name_, reason);
    link_->close();
    // The binds are taken as gone with the connection, so a stop() during the outage has nothing
    // to unbind.
    bound_.clear();
    cancel_bound_ = false;
    {
      // deliver() feeds the same orderer from the sink, and report() needs this mutex held.
      std::lock_guard lock(orderer_mutex_);
      report(orderer_.release_all());
    }
    const auto lost_at = std::chrono::steady_clock::now();
    while (!stopping_) {
      pollfd wake_fd{wake_[0], POLLIN, 0};
      // The wait comes before each attempt, and retry_every is in milliseconds as poll() takes it.
      // A wake-up cuts the wait short, so a change of recording leads to an attempt at once.
      if (::poll(&wake_fd, 1, static_cast<int>(reconnect_.retry_every.count())) > 0) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof(drain)) > 0) {
        }
      }
      if (stopping_) break;
      try {
        link_->open();
        if (bind_all()) {
          logger(LOG_KBD)->info("{}: the compositor is back; {} bind(s) made again", name_, bound_.size());
          break;
        }
        reason = "binding again failed";
        // The link opened but the binds failed, so it is closed to let the next round open it
        // afresh.
        link_->close();
      } catch (const std::exception& e) {
        reason = e.what();
      }
      // Tested after an attempt, so at least one is made however short the limit is.
      if (std::chrono::steady_clock::now() - lost_at >= reconnect_.give_up_after) {
        const std::string lost = fmt::format("{}: the compositor did not come back within {:.1f} s ({})", name_,
                                             reconnect_.give_up_after.count() / 1000.0, reason);
        logger(LOG_KBD)->warn("{}", lost);
        // Cleared before the call so that on_lost_ already sees running() as false. Since on_lost_
        // may stop the listener, no member is touched after it.
        running_ = false;
        if (on_lost_) on_lost_(lost);
        return;
      }
    }
  }
}

void CompositorKeyListener::deliver(const std::string& keys, KeyAction action, double stamp_s) {
  // Malformed text is dropped before it can reach the orderer's state.
  if (split_bound_keys(keys).empty()) {
    logger(LOG_KBD)->debug("{}: key report with malformed keys ignored", name_);
    return;
  }
  // Held through report() as well, so a key callback that led back into deliver() on the same
  // thread would deadlock.
  std::lock_guard lock(orderer_mutex_);
  const auto events = orderer_.feed(keys, action, stamp_s, monotonic_now_s());
  logger(LOG_KBD)->debug("{}: report {} {} (moved {:.3f}) -> {} event(s)", name_,
                         action == KeyAction::down ? "down" : "up", keys, stamp_s, events.size());
  report(events);
}

// For "left ctrl+f8" a press gives left ctrl, then f8, and a release gives f8, then left ctrl, so
// the modifier is down for as long as the main key is. Names from one event share its stamp.
void CompositorKeyListener::report(const std::vector<KeyEventOrderer::Event>& events) {
  for (const auto& event : events) {
    const std::vector<std::string> names = split_bound_keys(event.keys);
    if (event.action == KeyAction::down) {
      for (const std::string& name : names) on_key_(named_key(name, event.stamp_s), KeyAction::down);
    } else {
      for (auto name = names.rbegin(); name != names.rend(); ++name)
        on_key_(named_key(*name, event.stamp_s), KeyAction::up);
    }
  }
}

}  // namespace dorlix
