#include "platform/linux/wayland_keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace dorlix {

VirtualKeymap build_virtual_keymap() {
  // The user's XKB_DEFAULT_* variables must not change what the chords are.
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES),
                                                                     &xkb_context_unref);
  if (!context) throw std::runtime_error("xkbcommon: cannot create a context");
  const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
  if (!keymap) throw std::runtime_error("xkbcommon: cannot build the evdev/pc105/us keymap (is xkb-data installed?)");
  std::unique_ptr<char, decltype(&std::free)> text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                   &std::free);
  const xkb_mod_index_t control = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
  const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
  if (!text || control == XKB_MOD_INVALID || shift == XKB_MOD_INVALID) {
    throw std::runtime_error("xkbcommon: the keymap lacks Control or Shift");
  }
  return {text.get(), uint32_t{1} << control, uint32_t{1} << shift};
}

}  // namespace dorlix
