#pragma once

#include <functional>

namespace dorlix {

// Schedules `work` on the GUI thread's event loop with zero delay and returns at once; the
// only way other threads reach windows. Dropped (and logged) when no application object exists.
void post_to_gui(std::function<void()> work);

bool on_gui_thread();

}  // namespace dorlix
