// dorlix-inputd: hands the keys Dorlix listens for to the user at the seat, where the desktop
// gives programs no global keys (Wayland), and optionally presses the paste chords for it.
#include "inputd/chord.h"
#include "inputd/protocol.h"
#include "inputd/server.h"

#include <QCoreApplication>

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr const char* USAGE = "usage: dorlix-inputd [--socket PATH] [--devices DIR] [--uinput]\n"
                              "  --socket PATH  listen here instead of the default socket\n"
                              "  --devices DIR  read keyboards from DIR instead of /dev/input\n"
                              "  --uinput       create a virtual keyboard for the paste and enter keys\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace dorlix::inputd;
  ServerOptions options;
  options.socket_path = std::string(DEFAULT_SOCKET);
  bool uinput = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--socket" || arg == "--devices") && i + 1 < argc) {
      (arg == "--socket" ? options.socket_path : options.devices_dir) = argv[++i];
    } else if (arg == "--uinput") {
      uinput = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      return 0;
    } else {
      std::cerr << "dorlix-inputd: unknown argument " << arg << "\n" << USAGE;
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // QtDBus needs an application object for its connections; the loop itself is poll().
  QCoreApplication app(argc, argv);
  if (uinput) {
    options.uinput_fd = open_uinput_keyboard();
    if (options.uinput_fd < 0) log_line(std::string("cannot create the virtual keyboard: ") + std::strerror(errno));
  }
  Server server(options);
  if (!server.start()) return 1;
  return server.run();
}
