#include "platform/beep.h"

#include <atomic>

namespace dorlix {
namespace {
std::atomic<bool> g_enabled{true};
}

void set_beeps_enabled(bool enabled) { g_enabled = enabled; }
bool beeps_enabled() { return g_enabled; }

// Linux has no system beep service worth using (the PC speaker is usually off); the call stays
// so that callers keep their timing-independent shape.
void beep(int, int) {}

}  // namespace dorlix
