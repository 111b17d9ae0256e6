#include "platform/desktop_session.h"
#include "platform/linux/wayland_keymap.h"
#include "platform/wayland_client.h"

#include "core/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using dorlix::KeyChord;
using dorlix::test::read_file;
using dorlix::test::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A process in a group of its own, its output on a pipe; the whole group is killed when the object
// goes, also when the test failed half-way.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out[1], STDOUT_FILENO);
      const int nothing = open("/dev/null", O_RDONLY);
      dup2(nothing, STDIN_FILENO);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    kill_all();
    close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void kill_all() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The next whole line of output; nothing when time ran out or the output ended.
  std::optional<std::string> read_line(int timeout_ms) {
    const auto start = Clock::now();
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (!read_some(timeout_ms - elapsed_ms(start))) return std::nullopt;
    }
  }

  // Lines until one equals `wanted`; false when it never came.
  bool wait_for_line(const std::string& wanted, int timeout_ms, std::vector<std::string>* seen = nullptr) {
    const auto start = Clock::now();
    while (auto line = read_line(static_cast<int>(timeout_ms - elapsed_ms(start)))) {
      if (seen) seen->push_back(*line);
      if (*line == wanted) return true;
    }
    return false;
  }

  // Everything until the output ends, or what came within the time.
  std::string read_all(int timeout_ms) {
    const auto start = Clock::now();
    while (read_some(timeout_ms - elapsed_ms(start))) {
    }
    return std::exchange(buffer_, {});
  }

 private:
  bool read_some(long timeout_ms) {
    if (timeout_ms <= 0) return false;
    pollfd readable{out_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(timeout_ms)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The rig's headless Sway, as the DORLIX_SWAY_* variables describe it.
struct SwayRig {
  std::string user;
  std::string runtime_dir;
  std::string wayland;
  std::string ipc_socket;

  static std::optional<SwayRig> from_env() {
    const char* user = std::getenv("DORLIX_RIG_USER");
    const char* runtime_dir = std::getenv("DORLIX_SWAY_XDG");
    const char* wayland = std::getenv("DORLIX_SWAY_WAYLAND");
    const char* ipc = std::getenv("DORLIX_SWAY_SOCK");
    if (!user || !runtime_dir || !wayland || !ipc) return std::nullopt;
    return SwayRig{user, runtime_dir, wayland, ipc};
  }

  std::string socket_path() const { return runtime_dir + "/" + wayland; }

  // `command` as a client of this Sway, run by this process's own user.
  std::vector<std::string> as_client(std::vector<std::string> command) const {
    std::vector<std::string> argv{"env", "XDG_RUNTIME_DIR=" + runtime_dir, "WAYLAND_DISPLAY=" + wayland,
                                  "SWAYSOCK=" + ipc_socket};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // `command` as a client of this Sway, run by the rig's unprivileged user, as a desktop user would.
  std::vector<std::string> as_user(std::vector<std::string> command) const {
    std::vector<std::string> argv{"runuser", "-u", user, "--"};
    for (auto& arg : as_client(std::move(command))) argv.push_back(std::move(arg));
    return argv;
  }

  std::string clipboard(bool primary = false) const {
    std::vector<std::string> command{"wl-paste", "--no-newline"};
    if (primary) command.push_back("--primary");
    Child paste(as_client(command));
    return paste.read_all(5000);
  }

  // The app_id of the window that has the focus, from Sway's tree; empty when none.
  std::string focused_app_id() const {
    Child tree(as_client({"swaymsg", "-r", "-t", "get_tree"}));
    const dorlix::Json root = dorlix::Json::parse(tree.read_all(5000), nullptr, false);
    std::vector<const dorlix::Json*> todo{&root};
    while (!todo.empty()) {
      const dorlix::Json* node = todo.back();
      todo.pop_back();
      if (!node->is_object()) continue;
      if (node->value("focused", false)) return node->value("app_id", std::string{});
      for (const char* children : {"nodes", "floating_nodes"}) {
        if (node->contains(children)) {
          for (const auto& child : (*node)[children]) todo.push_back(&child);
        }
      }
    }
    return {};
  }
};

// Stands between clients and the compositor, passing bytes and descriptors both ways, until told
// to drop every connection, as a compositor does when it closes a client.
class SocketRelay {
 public:
  SocketRelay(const fs::path& path, std::string target) : target_(std::move(target)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0) {
      throw std::runtime_error("relay: cannot listen on " + path.string());
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    thread_ = std::thread([this] { loop(); });
  }
  ~SocketRelay() {
    stop_ = true;
    poke();
    thread_.join();
    close_pairs();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }

  // Closes every relayed connection and returns once they are closed.
  void cut() {
    std::unique_lock lock(mutex_);
    cut_wanted_ = true;
    poke();
    cut_done_.wait(lock, [&] { return !cut_wanted_; });
  }

  int accepted() const { return accepted_; }

 private:
  void poke() { [[maybe_unused]] auto n = write(wake_[1], "x", 1); }

  void close_pairs() {
    for (auto [client, server] : pairs_) {
      close(client);
      close(server);
    }
    pairs_.clear();
  }

  void loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto [client, server] : pairs_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) <= 0) continue;
      if (fds[0].revents) {
        char drained[16];
        [[maybe_unused]] auto n = read(wake_[0], drained, sizeof drained);
        std::lock_guard lock(mutex_);
        if (cut_wanted_) {
          close_pairs();
          cut_wanted_ = false;
          cut_done_.notify_all();
          continue;
        }
      }
      if (fds[1].revents & POLLIN) accept_one();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const auto pair = pairs_[(i - 2) / 2];
        const bool from_client = (i % 2) == 0;
        if (!pass(from_client ? pair.first : pair.second, from_client ? pair.second : pair.first)) {
          close(pair.first);
          close(pair.second);
          std::erase(pairs_, pair);
          break;
        }
      }
    }
  }

  void accept_one() {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, target_.c_str(), sizeof address.sun_path - 1);
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(client);
      close(server);
      return;
    }
    pairs_.emplace_back(client, server);
    ++accepted_;
  }

  // One read's bytes and descriptors on to the other side; false when this side closed.
  static bool pass(int from, int to) {
    char data[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
    iovec io{data, sizeof data};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(from, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0) return false;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t k = 0; k < count; ++k) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
          fds.push_back(fd);
        }
      }
    }
    msghdr out{};
    io.iov_len = static_cast<std::size_t>(n);
    out.msg_iov = &io;
    out.msg_iovlen = 1;
    alignas(cmsghdr) char out_control[CMSG_SPACE(sizeof(int) * 28)];
    if (!fds.empty()) {
      out.msg_control = out_control;
      out.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&out);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    const bool sent = sendmsg(to, &out, MSG_NOSIGNAL) == n;
    for (int fd : fds) close(fd);
    return sent;
  }

  std::string target_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable cut_done_;
  bool cut_wanted_ = false;
  std::vector<std::pair<int, int>> pairs_;  // relay thread only
  std::thread thread_;
};

// --- without a compositor --------------------------------------------------------------------

TEST(WaylandKeymap, ChordKeysAndModifierMasksMatchTheUploadedKeymap) {
  const dorlix::VirtualKeymap keymap = dorlix::build_virtual_keymap();
  // Read back the way a compositor does: from the text alone.
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_keymap* parsed =
      xkb_keymap_new_from_string(context, keymap.text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(parsed, nullptr) << "the uploaded keymap does not compile";
  xkb_state* state = xkb_state_new(parsed);
  // Kernel key codes plus XKB's offset of 8, as the virtual keyboard sends them.
  const struct {
    xkb_keycode_t code;
    xkb_keysym_t keysym;
  } keys[] = {{29 + 8, XKB_KEY_Control_L}, {42 + 8, XKB_KEY_Shift_L}, {47 + 8, XKB_KEY_v}, {28 + 8, XKB_KEY_Return}};
  for (const auto& key : keys) {
    EXPECT_EQ(xkb_state_key_get_one_sym(state, key.code), key.keysym) << "key code " << key.code;
  }
  // Holding the modifier keys gives exactly the masks the modifiers request carries.
  xkb_state_update_key(state, 29 + 8, XKB_KEY_DOWN);
  EXPECT_EQ(xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED), keymap.control_mask);
  xkb_state_update_key(state, 42 + 8, XKB_KEY_DOWN);
  EXPECT_EQ(xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED), keymap.control_mask | keymap.shift_mask);
  EXPECT_EQ(xkb_state_key_get_one_sym(state, 47 + 8), XKB_KEY_V);
  EXPECT_NE(keymap.control_mask, keymap.shift_mask);
  xkb_state_unref(state);
  xkb_keymap_unref(parsed);
  xkb_context_unref(context);
}

TEST(WaylandProbe, GivesUpQuicklyWhenNobodyAnswers) {
  TempDir dir;
  // Accepts connections (the kernel does, up to the backlog) but never says a word.
  const fs::path silent = dir / "silent-0";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, silent.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);

  const struct {
    const char* what;
    std::string display;
  } cases[] = {{"no socket", (dir / "absent-0").string()}, {"a socket nobody serves", silent.string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool answered = true;
    const auto start = Clock::now();
    const auto globals = dorlix::probe_wayland_globals(c.display, &answered);
    EXPECT_FALSE(answered);
    EXPECT_TRUE(globals.empty());
    EXPECT_LT(elapsed_ms(start), 3000);
    EXPECT_THROW(dorlix::make_virtual_keyboard_backend(c.display), std::runtime_error);
    EXPECT_THROW(dorlix::make_data_control_clipboard(c.display), std::runtime_error);
  }
  close(listener);
}

// --- on the rig's Sway -----------------------------------------------------------------------

class WaylandOnSway : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = SwayRig::from_env();
    if (!found) GTEST_SKIP() << "needs the rig's headless Sway (DORLIX_SWAY_* unset)";
    rig = *found;
    display = rig.socket_path();
  }

  SwayRig rig;
  std::string display;
};

TEST_F(WaylandOnSway, ProbeListsTheCompositorsGlobals) {
  bool answered = false;
  const auto globals = dorlix::probe_wayland_globals(display, &answered);
  EXPECT_TRUE(answered);
  for (const char* interface : {"wl_seat", "zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1"}) {
    EXPECT_TRUE(globals.count(interface)) << interface;
  }
  EXPECT_GE(globals.at("zwlr_data_control_manager_v1"), 1u);
}

TEST_F(WaylandOnSway, ClipboardIsWhatOtherClientsPaste) {
  auto clipboard = dorlix::make_data_control_clipboard(display);
  EXPECT_EQ(clipboard->name(), "wlr-data-control");

  ASSERT_TRUE(clipboard->set_text("Привіт, світ ✓", false));
  EXPECT_EQ(rig.clipboard(), "Привіт, світ ✓");
  // Served again for a second reader.
  EXPECT_EQ(rig.clipboard(), "Привіт, світ ✓");

  ASSERT_TRUE(clipboard->set_text("друге", true));
  EXPECT_EQ(rig.clipboard(), "друге");
  EXPECT_EQ(rig.clipboard(true), "друге");
}

TEST_F(WaylandOnSway, ReaderThatNeverReadsHoldsUpNothing) {
  auto clipboard = dorlix::make_data_control_clipboard(display);
  // More than two pipe buffers: the writer blocks once the reader's own output is full.
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(clipboard->set_text(big, false));
  // Nobody reads this reader's output, so it stops reading ours.
  auto stalled = std::make_unique<Child>(rig.as_client({"wl-paste", "--no-newline"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto start = Clock::now();
  ASSERT_TRUE(clipboard->set_text("після", false));
  EXPECT_LT(elapsed_ms(start), 2000);
  EXPECT_EQ(rig.clipboard(), "після");
  // The stalled reader goes away mid-paste: the write gets a broken pipe, which must not end us.
  stalled.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(clipboard->set_text("і далі", false));
  EXPECT_EQ(rig.clipboard(), "і далі");
}

TEST_F(WaylandOnSway, ConnectionClosedByTheCompositorIsOpenedAgain) {
  TempDir dir;
  SocketRelay relay(dir / "relay-0", display);
  const std::string relayed = (dir / "relay-0").string();
  auto clipboard = dorlix::make_data_control_clipboard(relayed);
  auto keyboard = dorlix::make_virtual_keyboard_backend(relayed);
  ASSERT_TRUE(clipboard->set_text("до", false));
  EXPECT_EQ(rig.clipboard(), "до");

  // Both back-ends share one connection.
  EXPECT_EQ(relay.accepted(), 1);

  relay.cut();
  // The next request of each back-end works on a new connection.
  ASSERT_TRUE(clipboard->set_text("після обриву", false));
  EXPECT_EQ(rig.clipboard(), "після обриву");
  EXPECT_TRUE(keyboard->send(KeyChord::ctrl));
  EXPECT_EQ(relay.accepted(), 2);

  relay.cut();
  EXPECT_TRUE(keyboard->send(KeyChord::ctrl));
  EXPECT_TRUE(clipboard->set_text("ще раз", false));
  EXPECT_EQ(rig.clipboard(), "ще раз");
  EXPECT_EQ(relay.accepted(), 3);
}

// A folder the rig's user can read, with the test's own window script in it.
struct ClientFolder {
  TempDir dir;
  fs::path script = dir / "wayland_field.py";
  ClientFolder() {
    fs::copy_file(fs::path(DORLIX_TEST_SUPPORT_DIR) / "wayland_field.py", script);
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
  }
};

TEST_F(WaylandOnSway, PasteAndEnterReachAWaylandNativeField) {
  // The headless seat has a keyboard only while a virtual one exists, and a window gets the
  // keyboard focus only from a seat that has one.
  auto clipboard = dorlix::make_data_control_clipboard(display);
  auto keyboard = dorlix::make_virtual_keyboard_backend(display);
  ClientFolder folder;
  Child field(rig.as_user({"env", "GDK_BACKEND=wayland", "/usr/bin/python3", folder.script.string()}));
  ASSERT_TRUE(field.wait_for_line("ready", 20000)) << "the GTK window did not get the focus";

  EXPECT_EQ(keyboard->name(), "wayland-virtual-keyboard");
  EXPECT_TRUE(keyboard->reaches(dorlix::FocusedApp{"python3", "", false}));
  EXPECT_FALSE(keyboard->reaches(dorlix::FocusedApp{"xterm", "xterm", true}));

  ASSERT_TRUE(clipboard->set_text("Привіт", false));
  ASSERT_TRUE(keyboard->send(KeyChord::ctrl_v));
  std::vector<std::string> seen;
  EXPECT_TRUE(field.wait_for_line("text Привіт", 5000, &seen)) << "the field showed: " << testing::PrintToString(seen);

  ASSERT_TRUE(keyboard->send(KeyChord::enter));
  EXPECT_TRUE(field.wait_for_line("activate", 5000));

  // A second paste lands after the first: nothing was left held by the chords before.
  ASSERT_TRUE(clipboard->set_text(", світ", false));
  ASSERT_TRUE(keyboard->send(KeyChord::ctrl_v));
  EXPECT_TRUE(field.wait_for_line("text Привіт, світ", 5000));
}

TEST_F(WaylandOnSway, CtrlShiftVPastesIntoATerminal) {
  auto clipboard = dorlix::make_data_control_clipboard(display);
  auto keyboard = dorlix::make_virtual_keyboard_backend(display);
  ClientFolder folder;
  const fs::path line = folder.dir / "line";
  // The shell inside the terminal writes the line it reads, which ends at our Enter.
  Child terminal(rig.as_user({"foot", "-e", "/bin/sh", "-c", "read line; printf %s \"$line\" > " + line.string()}));
  const auto start = Clock::now();
  while (rig.focused_app_id() != "foot" && elapsed_ms(start) < 20000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(rig.focused_app_id(), "foot");
  ASSERT_TRUE(clipboard->set_text("Привіт з терміналу", false));
  ASSERT_TRUE(keyboard->send(KeyChord::ctrl_shift_v));
  ASSERT_TRUE(keyboard->send(KeyChord::enter));
  while (read_file(line).empty() && elapsed_ms(start) < 25000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(read_file(line), "Привіт з терміналу");
}

}  // namespace
