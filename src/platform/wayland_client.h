#pragma once

#include "platform/clipboard.h"
#include "platform/key_sender.h"

#include <memory>
#include <string>

namespace dorlix {

// Dorlix's own connection to the compositor, one per display name, shared by the back-ends below
// and served by the thread "wayland". `display` is a socket name in XDG_RUNTIME_DIR or a full
// path; empty means WAYLAND_DISPLAY. A connection the compositor closes is opened again on the
// next call.

// Key chords through zwp_virtual_keyboard_v1 with a keymap of its own (wlroots, Hyprland).
// Throws std::runtime_error when no compositor answers or it offers no virtual keyboard or seat.
std::unique_ptr<KeyBackend> make_virtual_keyboard_backend(const std::string& display = {});

// The clipboard through ext-data-control-v1, else wlr-data-control, which need no focus.
// Throws std::runtime_error when no compositor answers or it offers neither protocol or no seat.
std::unique_ptr<ClipboardBackend> make_data_control_clipboard(const std::string& display = {});

}  // namespace dorlix
