#include "app/command_line.h"
#include "app/startup.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // First thing: a key command carries the moment the desktop ran it.
  const double started_s = dorlix::process_started_seconds();
  // Compositor binds send a key command at every key press: commands are answered before any Qt object.
  if (auto code =
          dorlix::run_command_line(std::vector<std::string>(argv + 1, argv + argc), started_s, std::cout, std::cerr)) {
    return *code;
  }
  // Hotkeys, paste and the clipboard all go through X11. Under XWayland Qt would pick Wayland,
  // and the clipboard would live elsewhere than the keys; the user's own choice still wins.
  const char* display = std::getenv("DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (display && *display && (!platform || !*platform)) setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Without XWayland, Qt's own Wayland platform; where that cannot load, no windows rather than an abort.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && wayland && *wayland && (!platform || !*platform)) {
    setenv("QT_QPA_PLATFORM", "wayland;offscreen", 1);
  }
  return dorlix::run_dorlix(argc, argv);
}
