#pragma once

#include <linux/input.h>

#include <vector>

namespace dorlix::inputd {

enum class Chord { PASTE, TERMINAL_PASTE, ENTER };

// The exact events of one chord: modifiers pressed first and released last, a sync after each.
std::vector<input_event> chord_events(Chord chord);
// Writes the chord to `fd` (the virtual keyboard, or a pipe in tests). False when the write fails.
bool write_chord(int fd, Chord chord);

// The name our virtual keyboard carries, so the helper never reads its own keys back.
inline constexpr const char* UINPUT_NAME = "dorlix-inputd";
// Creates the virtual keyboard that can press only Ctrl, Shift, V and Enter; -1 on failure.
int open_uinput_keyboard(const char* path = "/dev/uinput");

}  // namespace dorlix::inputd
