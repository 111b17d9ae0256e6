#pragma once

namespace dorlix {

// A short tone; blocks the caller for its length where the system plays one. Never fails.
void beep(int frequency_hz, int duration_ms);
// Switched once at start-up from `beep_sounds`.
void set_beeps_enabled(bool enabled);
bool beeps_enabled();

}  // namespace dorlix
