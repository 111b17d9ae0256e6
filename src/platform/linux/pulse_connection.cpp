/*
 * Owns a PulseAudio context and the threaded main loop that drives it. The constructor starts the
 * loop, connects and blocks in wait() until the context is ready, has failed or the time is up.
 * State changes arrive on the loop's thread, which signals the waiting one; once the connection
 * has been ready, a failure also goes to the on_lost_ handler. Everything that touches the context
 * while the loop runs does so under the loop's lock.
 */
#include "platform/linux/pulse_connection.h"

#include "platform/sound_server.h"

namespace dorlix {
namespace {

// Lives on the stack of wait(), so the timer that points to it has to be freed before wait()
// returns.
struct Deadline {
  pa_threaded_mainloop* loop;
  bool passed = false;
};

void deadline_passed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->passed = true;
  pa_threaded_mainloop_signal(deadline->loop, 0);
}

}  // namespace

PulseConnection::PulseConnection(const std::string& server, const std::string& thread_name, double timeout_s) {
  try {
    connect(server, thread_name, timeout_s);
  } catch (...) {
    teardown();
    throw;
  }
}

PulseConnection::~PulseConnection() { teardown(); }

void PulseConnection::connect(const std::string& server, const std::string& thread_name, double timeout_s) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throw SoundServerUnavailable("pa_threaded_mainloop_new failed");
  // Without a name the thread inherits its creator's, and shows up as that in /proc and top.
  if (!thread_name.empty()) pa_threaded_mainloop_set_name(loop_, thread_name.c_str());
  if (pa_threaded_mainloop_start(loop_) < 0) throw SoundServerUnavailable("pa_threaded_mainloop_start failed");

  // The loop's thread is already running, so the context may be touched only under the lock from
  // here on.
  Lock lock(*this);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Dorlix");
  if (!context_) throw SoundServerUnavailable("pa_context_new failed");
  pa_context_set_state_callback(context_, &PulseConnection::state_changed, this);
  // No autospawn: a desktop without a sound server is told so, not given one.
  if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    throw SoundServerUnavailable(last_error());
  const auto settled = [this] {
    const pa_context_state_t state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  if (!wait(settled, timeout_s)) throw SoundServerUnavailable("the sound server did not answer in time");
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) throw SoundServerUnavailable(last_error());
}

void PulseConnection::teardown() {
  if (!loop_) return;
  {
    Lock lock(*this);
    if (context_) {
      // Cleared first, so that our own disconnect is not reported as a lost connection.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  // The lock is released by now: stopping joins the loop's thread, which may need that lock to
  // finish.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

// Call with the lock held; the main loop gives it up while waiting and takes it back before `done`
// is asked again. Signals may come for other reasons, hence the loop. 1.5 s becomes 1500000 us;
// zero or less expires at once.
bool PulseConnection::wait(const std::function<bool()>& done, double timeout_s) {
  Deadline deadline{loop_};
  const auto timeout_us = static_cast<pa_usec_t>(timeout_s > 0 ? timeout_s * 1e6 : 0);
  pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + timeout_us, &deadline_passed, &deadline);
  while (!done() && !deadline.passed) pa_threaded_mainloop_wait(loop_);
  if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  // Asked once more, so a result that arrives together with the deadline still counts as success.
  return done();
}

std::string PulseConnection::last_error() const {
  return context_ ? pa_strerror(pa_context_errno(context_)) : "no connection";
}

void PulseConnection::state_changed(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    // Separates a loss from a failed start, which connect() reports by throwing. Resetting it
    // below lets one loss call the handler once.
    self->ready_ = true;
  } else if (!PA_CONTEXT_IS_GOOD(state) && self->ready_) {
    self->ready_ = false;
    if (self->on_lost_) self->on_lost_();
  }
  pa_threaded_mainloop_signal(self->loop_, 0);
}

}  // namespace dorlix
