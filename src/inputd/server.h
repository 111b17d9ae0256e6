#pragma once

#include "inputd/event_stream.h"
#include "inputd/session.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace dorlix::inputd {

// Journald takes stderr line by line.
void log_line(std::string_view text);

struct ServerOptions {
  std::string socket_path;
  std::string devices_dir = "/dev/input";
  int uinput_fd = -1;  // the virtual keyboard, or -1 when sending keys is off
};

// The whole helper: keyboards in, one client on the socket, logind deciding whether it is served.
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // False with a logged reason when the socket or the folder watch cannot be set up.
  bool start();
  // Runs until SIGTERM or SIGINT.
  int run();

 private:
  struct Device {
    int fd = -1;
    EventStream stream;
  };
  struct Client {
    int fd = -1;
    uid_t uid = 0;
    bool active = false;
    std::string input;
  };

  void refresh_seat();
  void update_client_state();
  void accept_client();
  void read_client();
  void handle_line(std::string_view line);
  void send_line(const std::string& line);
  void drop_client(std::string_view why);
  void release_held(const std::string& device);
  void scan_devices();
  void open_device(const std::string& name);
  void close_device(const std::string& name);
  void read_device(const std::string& name);
  void read_inotify();

  ServerOptions options_;
  int listen_fd_ = -1;
  int inotify_fd_ = -1;
  int signal_fd_ = -1;
  Client client_;
  std::map<std::string, Device> devices_;
  std::set<int> watch_;
  std::set<std::pair<std::string, int>> held_;  // (device, code) sent down and not yet up
  SeatState seat_;
  std::string seat_problem_logged_;
  std::chrono::steady_clock::time_point next_seat_check_{};
};

}  // namespace dorlix::inputd
