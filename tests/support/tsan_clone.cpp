// Qt 6.4 starts a process with clone(CLONE_VM | CLONE_VFORK): the child runs on the parent's memory
// until it executes the program. ThreadSanitizer's clone hook then records the fork in that shared
// memory, so the parent itself takes on a forked child's state: it stops checking, and dies at its
// next new thread. Without the shared memory the child is an ordinary fork, which the sanitizer
// follows; Qt learns of a failed start through its pipe either way.
#if defined(__SANITIZE_THREAD__)
#define DORLIX_CLONE_SHIM 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DORLIX_CLONE_SHIM 1
#endif
#endif

#ifdef DORLIX_CLONE_SHIM
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) noexcept {
  va_list rest;
  va_start(rest, arg);
  auto* parent_tid = va_arg(rest, pid_t*);
  auto* tls = va_arg(rest, void*);
  auto* child_tid = va_arg(rest, pid_t*);
  va_end(rest);
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
  if ((flags & CLONE_VM) && (flags & CLONE_VFORK)) flags &= ~(CLONE_VM | CLONE_VFORK);
  return next(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
#endif
