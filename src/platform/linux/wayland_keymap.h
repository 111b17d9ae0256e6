#pragma once

#include <cstdint>
#include <string>

namespace dorlix {

// The keymap our virtual keyboard uploads, and the modifier masks that keymap gives Ctrl and Shift.
struct VirtualKeymap {
  std::string text;  // XKB text format (XKB_KEYMAP_FORMAT_TEXT_V1)
  uint32_t control_mask = 0;
  uint32_t shift_mask = 0;
};

// A complete US keymap from the evdev rules (model pc105), whatever layout the user has, so the
// chords are the physical keys GTK and Qt expect. Throws std::runtime_error when xkbcommon cannot
// build it (no XKB data installed).
VirtualKeymap build_virtual_keymap();

}  // namespace dorlix
