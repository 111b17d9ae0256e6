#include "inputd/server.h"

#include "inputd/chord.h"
#include "inputd/protocol.h"
#include "inputd/request.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace dorlix::inputd {

namespace {

// Also bounds how long poll sleeps, so a locked screen or a user switch is noticed without any
// event on a descriptor.
constexpr auto SEAT_CHECK_INTERVAL = std::chrono::seconds(1);

// The kernel fills these bit sets as arrays of unsigned long. With 64-bit longs, bit 88 is bit 24
// of word 1.
bool has_bit(const unsigned long* bits, int bit) {
  constexpr int per_long = 8 * sizeof(unsigned long);
  return (bits[bit / per_long] >> (bit % per_long)) & 1UL;
}

// A keyboard reports EV_KEY with letters, F-keys or modifiers; mice and power buttons do not.
bool is_keyboard(int fd) {
  // The size is rounded up to whole longs: 32 event types need (32 + 63) / 64 = 1 long of 64 bits.
  unsigned long types[(EV_MAX + 1 + 8 * sizeof(unsigned long) - 1) / (8 * sizeof(unsigned long))] = {};
  if (::ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0) {
    // Tests stand FIFOs in for devices (they have no /dev/input); the unit never passes
    // --devices, so a real node always answers the ioctl.
    return errno == ENOTTY;
  }
  if (!has_bit(types, EV_KEY)) return false;
  char name[256] = {};
  // The virtual keyboard is left out by its name, or the chords written to it would come back in
  // as key presses. The buffer is zeroed and one byte is held back, so the name stays terminated.
  if (::ioctl(fd, EVIOCGNAME(sizeof name - 1), name) >= 0 && std::strcmp(name, UINPUT_NAME) == 0) return false;
  unsigned long keys[(KEY_MAX + 1 + 8 * sizeof(unsigned long) - 1) / (8 * sizeof(unsigned long))] = {};
  if (::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0) return false;
  if (has_bit(keys, KEY_A) && has_bit(keys, KEY_Z)) return true;
  // One of these is enough, which also takes in devices that have no letters but do have a
  // modifier or F8.
  for (int key : {KEY_F8, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT, KEY_LEFTMETA, KEY_LEFTSHIFT}) {
    if (has_bit(keys, key)) return true;
  }
  return false;
}

// The fraction is padded to six digits: 5 seconds and 42 microseconds give 5.000042, not 5.42.
std::string timestamp(long long seconds, long micros) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%06ld", seconds, micros);
  return text;
}

// Serves the ups that the server makes up itself, which have no input event to take a time from.
std::string now_timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return timestamp(now.tv_sec, now.tv_nsec / 1000);
}

// For code 66 going down at 12 s and 500 µs this gives "key 66 down 12.000500"; send_line adds the
// line feed.
std::string key_line(int code, bool down, const std::string& when) {
  return std::string(EV_KEY_WORD) + " " + std::to_string(code) + " " +
         std::string(down ? DIRECTION_DOWN : DIRECTION_UP) + " " + when;
}

std::string error_line(std::string_view what) { return std::string(ANSWER_ERROR) + " " + std::string(what); }

}  // namespace

void log_line(std::string_view text) {
  // A string_view need not end in a zero byte, so the length is passed as the precision.
  std::fprintf(stderr, "dorlix-inputd: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() {
  if (client_.fd >= 0) ::close(client_.fd);
  for (auto& [name, device] : devices_) ::close(device.fd);
  for (int fd : {listen_fd_, inotify_fd_, signal_fd_}) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd_ >= 0) ::unlink(options_.socket_path.c_str());
}

bool Server::start() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, because the terminating zero that is copied below needs a byte
  // of its own.
  if (options_.socket_path.size() >= sizeof address.sun_path) {
    log_line("socket path too long: " + options_.socket_path);
    return false;
  }
  std::memcpy(address.sun_path, options_.socket_path.c_str(), options_.socket_path.size() + 1);
  // Non-blocking, so accept4 returns at once if the waiting connection has vanished since poll
  // reported it.
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ::unlink(options_.socket_path.c_str());
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(listen_fd_, 4) < 0) {
    log_line("cannot listen on " + options_.socket_path + ": " + std::strerror(errno));
    return false;
  }
  // Anyone may connect; the peer's uid decides who is served.
  ::chmod(options_.socket_path.c_str(), 0666);

  // Blocked signals are held for signalfd instead of killing the process, so run can return and
  // the destructor can remove the socket.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  signal_fd_ = ::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);

  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // A node may appear before udev gives it the input group: IN_ATTRIB is the second chance.
  if (inotify_fd_ < 0 || ::inotify_add_watch(inotify_fd_, options_.devices_dir.c_str(),
                                             IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    log_line("cannot watch " + options_.devices_dir + ": " + std::strerror(errno));
    return false;
  }
  // The folder watch is already in place, so a keyboard plugged in during the scan is not missed.
  // One that is seen both ways is opened once, as open_device skips known names.
  scan_devices();
  refresh_seat();
  log_line("listening on " + options_.socket_path + (options_.uinput_fd >= 0 ? ", uinput on" : ", uinput off"));
  return true;
}

int Server::run() {
  while (true) {
    std::vector<pollfd> fds = {
        {listen_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}, {client_.fd, POLLIN, 0}};
    std::vector<std::string> names;
    for (auto& [name, device] : devices_) {
      fds.push_back({device.fd, POLLIN, 0});
      names.push_back(name);
    }
    auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_seat_check_ - std::chrono::steady_clock::now());
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count())));
    if (ready < 0 && errno != EINTR) {
      log_line(std::string("poll: ") + std::strerror(errno));
      return 1;
    }
    if (std::chrono::steady_clock::now() >= next_seat_check_) refresh_seat();
    if (ready <= 0) continue;
    if (fds[2].revents) {
      log_line("stopping");
      return 0;
    }
    // Devices first: keys read in the same round as a state change still belong to before it.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (fds[4 + i].revents) read_device(names[i]);
    }
    if (fds[1].revents) read_inotify();
    if (fds[3].revents && client_.fd == fds[3].fd) read_client();
    if (fds[0].revents) accept_client();
  }
}

void Server::refresh_seat() {
  seat_ = query_seat0();
  // Counted from after the query, so a slow answer does not lead straight into the next query.
  next_seat_check_ = std::chrono::steady_clock::now() + SEAT_CHECK_INTERVAL;
  // The same problem is logged once, not every second. The recovery is logged only if a problem
  // was logged before it.
  if (!seat_.known && seat_.problem != seat_problem_logged_) {
    log_line("serving nobody: " + seat_.problem);
  } else if (seat_.known && !seat_problem_logged_.empty()) {
    log_line("seat0 active session belongs to uid " + std::to_string(seat_.uid));
  }
  seat_problem_logged_ = seat_.known ? "" : seat_.problem;
  update_client_state();
}

void Server::update_client_state() {
  if (client_.fd < 0) return;
  // Another user taking the seat, a locked session and a failed query all make the client
  // inactive, but the connection stays open.
  bool active = seat_.known && seat_.uid == client_.uid && seat_.active;
  if (active == client_.active) return;
  client_.active = active;
  // The ups go out before the state line, so the client does not learn that it is inactive while
  // it still believes a key is down.
  if (!active) release_held({});
  send_line(std::string(EV_STATE_WORD) + " " + std::string(active ? STATE_ACTIVE : STATE_INACTIVE));
}

void Server::accept_client() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0) {
    ::close(fd);
    return;
  }
  refresh_seat();
  if (!seat_.known || peer.uid != seat_.uid) {
    log_line("refused uid " + std::to_string(peer.uid) +
             (seat_.known ? ": not the user at seat0" : ": " + seat_.problem));
    ::close(fd);
    return;
  }
  if (client_.fd >= 0) {
    std::string busy = error_line(ERR_BUSY) + "\n";
    ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  client_ = Client{fd, peer.uid, seat_.active, {}};
  log_line("client uid " + std::to_string(peer.uid) + " connected");
  send_line(std::string(options_.uinput_fd >= 0 ? HELLO_UINPUT_ON : HELLO_UINPUT_OFF));
  if (client_.fd >= 0 && !client_.active) send_line(std::string(EV_STATE_WORD) + " " + std::string(STATE_INACTIVE));
}

void Server::read_client() {
  char buffer[4096];
  ssize_t got = ::recv(client_.fd, buffer, sizeof buffer, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // Zero means the client closed its end.
  if (got <= 0) {
    drop_client("client left");
    return;
  }
  client_.input.append(buffer, static_cast<std::size_t>(got));
  std::size_t end;
  // handle_line may drop the client, which also empties the input, so the descriptor is tested on
  // each turn. The line is a copy for the same reason.
  while (client_.fd >= 0 && (end = client_.input.find('\n')) != std::string::npos) {
    std::string line = client_.input.substr(0, end);
    client_.input.erase(0, end + 1);
    handle_line(line);
  }
  // An unfinished line that is already too long goes to the parser, which refuses it by its
  // length, and the client is dropped. This keeps the input from growing without end.
  if (client_.fd >= 0 && client_.input.size() > MAX_LINE) handle_line(client_.input);
}

void Server::handle_line(std::string_view line) {
  Request request = parse_request(line);
  switch (request.kind) {
    case Request::BAD:
      send_line(error_line(ERR_BAD_REQUEST));
      drop_client("bad request");
      return;
    case Request::WATCH:
      if (!request.refused_code.empty()) {
        send_line(error_line(ERR_KEY_NOT_ALLOWED) + " " + request.refused_code);
        return;
      }
      watch_ = std::set<int>(request.codes.begin(), request.codes.end());
      std::erase_if(held_, [&](const auto& held) { return !watch_.count(held.second); });
      send_line(std::string(ANSWER_OK));
      return;
    case Request::SEND:
      if (options_.uinput_fd < 0)
        send_line(error_line(ERR_UINPUT_OFF));
      else if (!client_.active)
        send_line(error_line(ERR_INACTIVE));
      else if (!write_chord(options_.uinput_fd, request.chord)) {
        log_line(std::string("uinput write failed: ") + std::strerror(errno));
        send_line(error_line(ERR_FAILED));
      } else
        send_line(std::string(ANSWER_OK));
      return;
  }
}

// A partly sent line counts as a failure, because the next line would be glued to its remains.
void Server::send_line(const std::string& line) {
  if (client_.fd < 0) return;
  std::string out = line + "\n";
  ssize_t sent = ::send(client_.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // A client that stopped reading would otherwise stall the keys for everyone after it.
  if (sent != static_cast<ssize_t>(out.size())) drop_client("cannot write to it");
}

void Server::drop_client(std::string_view why) {
  if (client_.fd < 0) return;
  log_line("client uid " + std::to_string(client_.uid) + " closed: " + std::string(why));
  ::close(client_.fd);
  // The watch list belongs to the connection, so the next client starts with an empty one and has
  // to send its own.
  client_ = Client{};
  watch_.clear();
  held_.clear();
}

// Sends an up for every key seen down (on `device`, or on all when empty), so no key stays held.
void Server::release_held(const std::string& device) {
  std::string when = now_timestamp();
  for (auto it = held_.begin(); it != held_.end();) {
    if (!device.empty() && it->first != device) {
      ++it;
      continue;
    }
    int code = it->second;
    it = held_.erase(it);
    send_line(key_line(code, false, when));
  }
}

void Server::scan_devices() {
  DIR* dir = ::opendir(options_.devices_dir.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) open_device(entry->d_name);
  ::closedir(dir);
}

void Server::open_device(const std::string& name) {
  // Repeated attribute events for an open device end here, as do "." and ".." from the scan.
  if (name.rfind("event", 0) != 0 || devices_.count(name)) return;
  std::string path = options_.devices_dir + "/" + name;
  // Non-blocking is needed by read_device, which reads until nothing is left.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    log_line("cannot open " + path + " yet: " + std::strerror(errno));
    return;
  }
  if (!is_keyboard(fd)) {
    ::close(fd);
    return;
  }
  devices_[name].fd = fd;
  log_line("keyboard " + path);
}

void Server::close_device(const std::string& name) {
  auto it = devices_.find(name);
  if (it == devices_.end()) return;
  // The ups go out while the device's name is still known to held_. The name passed in must not be
  // the map's own key, since it is used again after the erase.
  release_held(name);
  ::close(it->second.fd);
  devices_.erase(it);
  log_line("keyboard " + name + " gone");
}

void Server::read_device(const std::string& name) {
  auto it = devices_.find(name);
  if (it == devices_.end()) return;
  Device& device = it->second;
  char buffer[64 * sizeof(input_event)];
  while (true) {
    ssize_t got = ::read(device.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      close_device(name);
      return;
    }
    for (const input_event& event : device.stream.feed(buffer, static_cast<std::size_t>(got))) {
      if (event.type != EV_KEY || (event.value != 0 && event.value != 1)) continue;
      if (client_.fd < 0 || !client_.active || !watch_.count(event.code)) continue;
      bool down = event.value == 1;
      if (down)
        held_.insert({name, event.code});
      else
        held_.erase({name, event.code});
      send_line(key_line(event.code, down, timestamp(event.input_event_sec, event.input_event_usec)));
    }
  }
}

void Server::read_inotify() {
  alignas(inotify_event) char buffer[4096];
  ssize_t got;
  while ((got = ::read(inotify_fd_, buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + got;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      std::string name = event->len ? event->name : "";
      if (event->mask & (IN_DELETE | IN_MOVED_FROM))
        close_device(name);
      else if (event->mask & (IN_CREATE | IN_ATTRIB | IN_MOVED_TO))
        open_device(name);
      at += sizeof(inotify_event) + event->len;
    }
  }
}

}  // namespace dorlix::inputd
