#include "app/startup.h"

#include <cstdlib>

int main(int argc, char** argv) {
  // Hotkeys, paste and the clipboard all go through X11. Under XWayland Qt would pick Wayland,
  // and the clipboard would live elsewhere than the keys; the user's own choice still wins.
  const char* display = std::getenv("DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (display && *display && (!platform || !*platform)) setenv("QT_QPA_PLATFORM", "xcb", 1);
  return dorlix::run_dorlix(argc, argv);
}
