// Writes the menu and package icon as PNG files: icon_tool SIZE PATH [SIZE PATH ...].
#include "shell/tray_icon_image.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s SIZE PATH [SIZE PATH ...]\n", argv[0]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const int size = std::atoi(argv[i]);
    if (size <= 0 || !dorlix::tray_icon_image(false, size).save(argv[i + 1], "PNG")) {
      std::fprintf(stderr, "%s: cannot write %s at size %s\n", argv[0], argv[i + 1], argv[i]);
      return 1;
    }
  }
  return 0;
}
