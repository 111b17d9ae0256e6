/*
 * Starts named threads whose escaping exceptions are logged instead of ending the process. The
 * name is set inside the new thread before its body runs, because both the thread-local record and
 * the kernel call apply to the calling thread. Whatever still reaches std::terminate is logged by
 * the installed handler before the abort.
 */
#include "core/threads.h"

#include "core/log.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>

namespace dorlix {
namespace {
thread_local std::string tl_name;

std::string describe(const std::exception_ptr& error) {
  if (!error) return "(no exception)";
  try {
    // Rethrowing is the way to reach the object behind an exception_ptr; the handlers below then
    // sort it by type.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string type = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    return type + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

std::string kernel_thread_name(const std::string& name) {
  // The kernel keeps 15 bytes; a cut inside a UTF-8 letter would show as a broken character.
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return name;
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

void set_thread_name(const std::string& name) {
  tl_name = name;
  pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
}

std::string thread_name() { return tl_name.empty() ? std::string("Thread") : tl_name; }

void log_uncaught(const std::string& what, const std::exception_ptr& error) {
  logger(LOG_UNCAUGHT)->error("{}\n{}", what, describe(error));
  // Flushed at once, since the terminate handler aborts right after this call.
  flush_logs();
}

std::thread start_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_thread_name(name);
    try {
      body();
    } catch (...) {
      log_uncaught("Thread '" + name + "' exception", std::current_exception());
    }
  });
}

void start_background(std::string name, std::function<void()> body) {
  start_thread(std::move(name), std::move(body)).detach();
}

void install_uncaught_handlers() {
  // Only our own record: renaming the main thread in the kernel would rename the process.
  tl_name = "MainThread";
  std::set_terminate([] {
    log_uncaught("Uncaught exception", std::current_exception());
    std::abort();
  });
}

}  // namespace dorlix
