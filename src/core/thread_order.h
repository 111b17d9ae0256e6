#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

// ThreadSanitizer cannot see the locks with which Qt hands work to another thread or ends one
// (futexes inside a library it did not instrument). These tell it the order Qt guarantees; in any
// other build they are empty.
#if defined(__SANITIZE_THREAD__)
#define DORLIX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DORLIX_THREAD_SANITIZER 1
#endif
#endif

#ifdef DORLIX_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace dorlix {

// What a thread did before happens_before(token) happens before what another thread does after
// a later happens_after(token) on the same token.
inline void happens_before([[maybe_unused]] const void* token) {
#ifdef DORLIX_THREAD_SANITIZER
  __tsan_release(const_cast<void*>(token));
#endif
}

inline void happens_after([[maybe_unused]] const void* token) {
#ifdef DORLIX_THREAD_SANITIZER
  __tsan_acquire(const_cast<void*>(token));
#endif
}

// Work for the event loop of another thread. Qt moves it into its queue last, so the order marked
// there covers all the sender wrote before; the receiver takes that order before reading any of it.
template <class F>
class Handoff {
 public:
  Handoff(QThread* to, F work) : to_(to), work_(std::move(work)) {}
  Handoff(Handoff&& other) noexcept : to_(other.to_), work_(std::move(other.work_)) { happens_before(to_); }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  Handoff& operator=(Handoff&&) = delete;
  ~Handoff() = default;

  void operator()() {
    happens_after(QThread::currentThread());
    work_();
  }

 private:
  QThread* to_;
  F work_;
};

// The thread whose event loop serves `object`.
QThread* thread_of(const QObject* object);

// Queues `work` on the thread of `context`, after everything the caller has done so far.
template <class F>
void post_queued(QObject* context, F work) {
  QMetaObject::invokeMethod(context, Handoff<F>(thread_of(context), std::move(work)), Qt::QueuedConnection);
}

}  // namespace dorlix
