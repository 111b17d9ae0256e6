#pragma once

#include <functional>
#include <string>
#include <thread>

namespace dorlix {

// Names the calling thread for the debugger, /proc and the log (the kernel keeps 15 bytes).
void set_thread_name(const std::string& name);
// The name as the kernel can hold it: at most 15 bytes, cut at a character boundary.
std::string kernel_thread_name(const std::string& name);
// The name given with set_thread_name, "MainThread" for the main thread, else "Thread".
std::string thread_name();

// Starts a named thread. An exception escaping it is logged by "uncaught" as
// "Thread '<name>' exception" and ends only that thread.
std::thread start_thread(std::string name, std::function<void()> body);
// The same, for background threads nobody waits for.
void start_background(std::string name, std::function<void()> body);

// Logs an exception that reached the top of a thread; `what` names it ("Uncaught exception").
void log_uncaught(const std::string& what, const std::exception_ptr& error);

// Main thread: names it and logs anything that would otherwise terminate silently.
void install_uncaught_handlers();

}  // namespace dorlix
