/*
 * Runs the Sway and Hyprland key listeners against fake compositors on real sockets in a temporary
 * folder. A listener gets its bindings, start() sends the bind commands, and the fake records what
 * it received for comparison. Key presses are simulated with deliver_command_key, which reaches
 * the running listener without a reference to it, and the resulting events land in a Recorder.
 * Listeners also work in the background, so tests wait for a condition or a number of commands
 * before comparing. Other tests kill, restart, reload or corrupt the fake to check rebinding, key
 * release, loss reports and failed starts.
 */
#include "platform/command_socket.h"
#include "platform/compositor_keys.h"

#include "fake_compositor.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace dorlix {
namespace {

using namespace std::chrono_literals;
using test::FakeHyprland;
using test::FakeSway;
using test::TempDir;

// The cancel key is part of the bindings, but it is bound just while a recording runs, so the
// expected lists after start() leave it out.
const HotkeyBindings BINDINGS = {
    {"dictate", {"f8"}}, {"toggle", {"right ctrl"}}, {"cancel", {"esc"}}, {"meeting", {"ctrl", "shift", "m"}}};
// The space makes every expected command depend on correct quoting.
const std::string PROGRAM = "/opt/dorlix app/dorlix";

// Seconds on the monotonic clock, used as the time stamps of key reports.
double now_s() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Polls every 20ms and returns false once the timeout has passed, so a failure shows in the
// caller's assertion rather than as a hang.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The press bind comes before the release bind. Tests compare whole lists, so this order matters.
std::vector<std::string> sway_binds(const std::string& combo, const std::string& keys) {
  return {"bindsym --no-repeat " + combo + " exec \"'" + PROGRAM + "' --key down '" + keys + "'\"",
          "bindsym --release " + combo + " exec \"'" + PROGRAM + "' --key up '" + keys + "'\""};
}

std::vector<std::string> sway_unbinds(const std::string& combo) {
  return {"unbindsym " + combo, "unbindsym --release " + combo};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What the listener reported: "down f8", "up right ctrl", and why it was lost.
class Recorder {
 public:
  PlatformKeyListener::Callback on_key() {
    // The callback keeps a pointer to the recorder, which must therefore outlive the listener. In
    // the fixtures the recorder is a member while listeners are locals of the test body, so the
    // listener goes first.
    return [this](const ListenerKey& key, KeyAction action) {
      // Callbacks may come from a listener thread while the test reads, so access to the recorded
      // data takes this lock.
      std::lock_guard lock(mutex_);
      keys_.push_back((action == KeyAction::down ? "down " : "up ") + key.name);
    };
  }
  std::function<void(const std::string&)> on_lost() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex_);
      lost_ = reason;
    };
  }
  std::vector<std::string> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    keys_.clear();
  }
  std::optional<std::string> lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> keys_;
  std::optional<std::string> lost_;
};

class SwayListener : public ::testing::Test {
 protected:
  std::unique_ptr<PlatformKeyListener> make(std::string program = PROGRAM,
                                            CompositorReconnect reconnect = {200ms, 3000ms}) {
    auto listener =
        make_sway_key_listener({socket.string(), std::move(program), reconnect}, recorder.on_key(), recorder.on_lost());
    // Bindings must be in place before start(), which throws when it finds nothing to bind. Tests
    // that need others replace these before starting.
    listener->set_bindings(BINDINGS);
    return listener;
  }

  // The members below are initialized in order from this folder: the socket path needs it, and the
  // fake needs the path.
  TempDir dir;
  std::filesystem::path socket = dir / "sway.sock";
  FakeSway sway{socket};
  Recorder recorder;
  // Six commands, two for each of the three hotkeys bound from the start.
  const std::vector<std::string> initial_binds = concat(
      {sway_binds("F8", "f8"), sway_binds("Control_R", "right ctrl"), sway_binds("Ctrl+Shift+m", "ctrl+shift+m")});
};

TEST_F(SwayListener, BindsEveryHotkeyButCancelAndRemovesThemAtStop) {
  sway.start();
  auto listener = make();
  listener->start();
  EXPECT_EQ(listener->backend_name(), "sway-ipc");
  EXPECT_TRUE(listener->running());
  // Compared without waiting: the binds must be in place when start() returns.
  EXPECT_EQ(sway.commands.all(), initial_binds);
  EXPECT_TRUE(wait_until([&] { return sway.subscribers() == 1; }));

  sway.commands.clear();
  listener->stop();
  EXPECT_EQ(sway.commands.all(), concat({sway_unbinds("F8"), sway_unbinds("Control_R"), sway_unbinds("Ctrl+Shift+m")}));
  EXPECT_FALSE(listener->running());
  listener->stop();
  // The count stays at the 6 commands of the first stop (three combinations, two unbinds each), so
  // a second stop sends nothing.
  EXPECT_EQ(sway.commands.all().size(), 6u);
}

TEST_F(SwayListener, SharedKeysAreBoundOnceAndKeysWithoutKeysymAreSkipped) {
  sway.start();
  {
    auto listener = make();
    // Two actions share f8, yet the compositor gets one pair of binds. The key without a keysym is
    // skipped and does not fail the start, because f8 remains.
    listener->set_bindings({{"dictate", {"f8"}}, {"toggle", {"f8"}}, {"meeting", {"ж"}}, {"cancel", {"esc"}}});
    listener->start();
    EXPECT_EQ(sway.commands.all(), sway_binds("F8", "f8"));
  }
  auto listener = make();
  // The cancel key could be bound, but it does not count: outside a recording it would leave the
  // listener with nothing to listen for.
  listener->set_bindings({{"dictate", {"ж"}}, {"cancel", {"esc"}}});
  EXPECT_THROW(listener->start(), std::runtime_error) << "no hotkey could be bound";
}

TEST_F(SwayListener, CancelKeyIsBoundOnlyWhileRecording) {
  sway.start();
  auto listener = make();
  listener->start();
  sway.commands.clear();

  listener->set_recording(true);
  // set_recording hands the work over and returns, so the commands have to be awaited.
  ASSERT_TRUE(sway.commands.wait_for(2));
  EXPECT_EQ(sway.commands.all(), sway_binds("Escape", "esc"));
  listener->set_recording(false);
  // Four, because the two binds from before are still in the record.
  ASSERT_TRUE(sway.commands.wait_for(4));
  EXPECT_EQ(sway.commands.all(), concat({sway_binds("Escape", "esc"), sway_unbinds("Escape")}));

  // The caller is the keyboard coordinator: a compositor that hangs must not hold it.
  sway.set_fault(FakeSway::Fault::silent, 0);
  const auto started = std::chrono::steady_clock::now();
  listener->set_recording(true);
  listener->set_recording(false);
  listener->set_recording(true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
}

TEST_F(SwayListener, KeyReportsBecomeKeyEventsInOrder) {
  sway.start();
  auto listener = make();
  listener->start();
  const double t = now_s();
  EXPECT_TRUE(deliver_command_key("ctrl+shift+m", KeyAction::down, t));
  EXPECT_TRUE(deliver_command_key("ctrl+shift+m", KeyAction::up, t + 0.1));
  // A combination is unfolded into single keys: modifiers go down first, and the release runs in
  // the opposite order.
  EXPECT_EQ(recorder.keys(),
            (std::vector<std::string>{"down ctrl", "down shift", "down m", "up m", "up shift", "up ctrl"}));

  // Two processes raced: the release reached the program first.
  recorder.clear();
  // The release is stamped 0.05 s after the press but delivered first. It is held back without
  // output until the press arrives, and then both come out in the right order.
  deliver_command_key("f8", KeyAction::up, t + 0.2);
  EXPECT_TRUE(recorder.keys().empty());
  deliver_command_key("f8", KeyAction::down, t + 0.15);
  EXPECT_EQ(recorder.keys(), (std::vector<std::string>{"down f8", "up f8"}));

  listener->stop();
  // After stop() no listener takes reports, and the sender learns this from the false result.
  EXPECT_FALSE(deliver_command_key("f8", KeyAction::down, t + 1));
}

TEST_F(SwayListener, BindsAgainAfterSwayRestartsOrReloads) {
  sway.start();
  auto listener = make();
  listener->start();
  listener->set_recording(true);
  // Eight commands: the six initial binds and the two for the cancel key, since recording is on.
  ASSERT_TRUE(sway.commands.wait_for(initial_binds.size() + 2));
  deliver_command_key("f8", KeyAction::down, now_s());
  // Drops the recorded press, so that the wait below sees nothing but the release caused by the
  // lost connection.
  recorder.clear();

  sway.kill();
  sway.commands.clear();
  // A key held while Sway went away is released: its release bind will never run.
  EXPECT_TRUE(wait_until([&] { return recorder.keys() == std::vector<std::string>{"up f8"}; }));
  // Keeps Sway away for longer than the 200ms in the reconnect settings but well below the 3000ms.
  std::this_thread::sleep_for(500ms);
  sway.start();
  ASSERT_TRUE(sway.commands.wait_for(initial_binds.size() + 2));
  // The new Sway knows none of the binds, so they are all sent again, including the cancel key
  // because the recording is still on.
  EXPECT_EQ(sway.commands.all(), concat({initial_binds, sway_binds("Escape", "esc")}));
  EXPECT_TRUE(listener->running());

  // A configuration reload drops every bind made over IPC.
  ASSERT_TRUE(wait_until([&] { return sway.subscribers() == 1; }));
  sway.commands.clear();
  // A workspace event whose change is not "reload" must not cause a rebind; the exact list below
  // would show the extra commands.
  sway.send_event(0x80000000u, R"({"change":"focus","current":{}})");
  sway.send_event(0x80000000u, R"({"change":"reload"})");
  ASSERT_TRUE(sway.commands.wait_for(initial_binds.size() + 2));
  EXPECT_EQ(sway.commands.all(), concat({initial_binds, sway_binds("Escape", "esc")}));
  EXPECT_FALSE(recorder.lost());
}

TEST_F(SwayListener, FollowsARestartedSwayToItsNewSocket) {
  // Sway's socket is named after its pid, so a restarted Sway listens beside the old name.
  FakeSway first(dir / "sway-ipc.1000.111.sock");
  FakeSway other_user(dir / "sway-ipc.1001.333.sock");
  FakeSway restarted(dir / "sway-ipc.1000.222.sock");
  first.start();
  auto listener = make_sway_key_listener({(dir / "sway-ipc.1000.111.sock").string(), PROGRAM, {100ms, 3000ms}},
                                         recorder.on_key(), recorder.on_lost());
  listener->set_bindings({{"dictate", {"f8"}}});
  listener->start();
  first.kill();
  // A crashed Sway leaves its socket file behind, with nobody listening.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds keeps the terminating zero from the cleared
  // structure.
  std::strncpy(addr.sun_path, (dir / "sway-ipc.1000.111.sock").c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);
  // The other user's Sway comes up first, so a listener that took any socket in the folder would
  // have had the chance to bind there.
  other_user.start();
  restarted.start();
  ASSERT_TRUE(restarted.commands.wait_for(2));
  EXPECT_EQ(restarted.commands.all(), sway_binds("F8", "f8"));
  EXPECT_TRUE(other_user.commands.all().empty());
}

TEST_F(SwayListener, TellsWhenSwayDoesNotComeBack) {
  sway.start();
  // The short 600ms limit makes the listener give up well within the 3s wait below.
  auto listener = make(PROGRAM, {100ms, 600ms});
  listener->start();
  sway.kill();
  ASSERT_TRUE(wait_until([&] { return recorder.lost().has_value(); }, 3s));
  EXPECT_NE(recorder.lost()->find("sway-ipc"), std::string::npos);
  EXPECT_FALSE(listener->running());
  // Stopping must still work after the listener has ended by itself.
  listener->stop();
}

TEST_F(SwayListener, StartFailsSoTheNextBackEndIsTried) {
  {
    auto listener = make();
    EXPECT_THROW(listener->start(), std::runtime_error) << "no Sway listens";
    // A stop after a failed start must do no harm either.
    listener->stop();
  }
  sway.start();
  {
    auto listener = make("/opt/it's/dorlix");
    EXPECT_THROW(listener->start(), std::runtime_error) << "a path that cannot be quoted";
    // The path is rejected before anything is sent, so no bind needs undoing.
    EXPECT_TRUE(sway.commands.all().empty());
  }
  {
    // Control_R is the second hotkey, so F8 is already bound when the refusal comes.
    sway.refuse("Control_R");
    auto listener = make();
    EXPECT_THROW(listener->start(), std::runtime_error) << "a refused bind";
    // What was bound before the refusal is taken back.
    const auto commands = sway.commands.all();
    // The last two commands must be the unbinds of F8; what came before them is not compared here.
    EXPECT_EQ(std::vector<std::string>(commands.end() - 2, commands.end()), sway_unbinds("F8"));
    // A listener whose start failed must not go on receiving key reports.
    EXPECT_FALSE(deliver_command_key("f8", KeyAction::down, now_s()));
    sway.refuse("");
  }
  struct Broken {
    FakeSway::Fault fault;
    // Limits the fault to one message type; without a value it applies to the whole exchange. Type
    // 0 is a command and 2 a subscription, so these cases get past the earlier steps and break a
    // later one.
    std::optional<uint32_t> only_type;
    const char* name;
  };
  const std::vector<Broken> cases = {
      {FakeSway::Fault::bad_magic, std::nullopt, "wrong magic"},
      {FakeSway::Fault::longer_than_header, std::nullopt, "reply longer than its header"},
      {FakeSway::Fault::huge_length, std::nullopt, "2 GiB announced"},
      {FakeSway::Fault::not_json, std::nullopt, "version is not JSON"},
      {FakeSway::Fault::not_json, 0, "command reply is not JSON"},
      {FakeSway::Fault::silent, 0, "command never answered"},
      {FakeSway::Fault::close, 2, "subscription refused by hanging up"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    sway.set_fault(c.fault, c.only_type);
    auto listener = make();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(listener->start(), std::runtime_error);
    // A fault must end in an exception within bounded time, because the caller waits for it before
    // it tries another back end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(SwayListener, FocusedApplicationFromTheTree) {
  sway.start();
  sway.set_tree(R"({"nodes":[{"nodes":[{"focused":true,"app_id":"foot","shell":"xdg_shell"}]}]})");
  const auto focused = sway_focused_app(socket.string());
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->app_id, "foot");
  // A silent or missing Sway gives no answer rather than an exception, so callers need no handler
  // for it.
  sway.set_fault(FakeSway::Fault::silent);
  EXPECT_EQ(sway_focused_app(socket.string()), std::nullopt);
  sway.kill();
  EXPECT_EQ(sway_focused_app(socket.string()), std::nullopt);
}

class HyprlandListener : public ::testing::Test {
 protected:
  std::unique_ptr<PlatformKeyListener> make() {
    auto listener = make_hyprland_key_listener({"sig_1", dir.path().string(), PROGRAM, {200ms, 3000ms}},
                                               recorder.on_key(), recorder.on_lost());
    // Two bindings are enough here: one bound at start and the cancel key for recording.
    listener->set_bindings({{"dictate", {"f8"}}, {"cancel", {"esc"}}});
    return listener;
  }

  TempDir dir;
  FakeHyprland hyprland{dir.path(), "sig_1"};
  Recorder recorder;
  // An unbind goes first, so that binding again after a reload does not stack a second copy on a
  // bind that is still there.
  const std::vector<std::string> f8_binds = {
      "/keyword unbind ,F8",
      "/keyword bind ,F8,exec,'" + PROGRAM + "' --key down 'f8'",
      "/keyword bindr ,F8,exec,'" + PROGRAM + "' --key up 'f8'",
  };
};

TEST_F(HyprlandListener, BindsWithKeywordsAndUnbindsAtStop) {
  hyprland.start();
  auto listener = make();
  listener->start();
  EXPECT_EQ(listener->backend_name(), "hyprland-ipc");
  // The version request comes before any bind and shows that something answers on the socket.
  EXPECT_EQ(hyprland.requests.all(), concat({{"/version"}, f8_binds}));

  hyprland.requests.clear();
  listener->set_recording(true);
  // Three requests for the Escape key: unbind, press bind and release bind. The press bind is
  // therefore at index 1.
  ASSERT_TRUE(hyprland.requests.wait_for(3));
  EXPECT_EQ(hyprland.requests.all()[1], "/keyword bind ,Escape,exec,'" + PROGRAM + "' --key down 'esc'");

  // A configuration reload drops the binds.
  hyprland.requests.clear();
  std::this_thread::sleep_for(100ms);
  // An unrelated event first, which must not be mistaken for a reload.
  hyprland.send_event("activewindow>>foot,~");
  hyprland.send_event("configreloaded>>");
  // Six requests: three for F8 and three for Escape, as recording is still on.
  ASSERT_TRUE(hyprland.requests.wait_for(6));
  const auto rebound = hyprland.requests.all();
  EXPECT_EQ(std::vector<std::string>(rebound.begin(), rebound.begin() + 3), f8_binds);

  hyprland.requests.clear();
  listener->stop();
  // One unbind goes out per bind made. Press and release share the same text, so each combination
  // appears twice.
  EXPECT_EQ(hyprland.requests.all(), (std::vector<std::string>{"/keyword unbind ,F8", "/keyword unbind ,F8",
                                                               "/keyword unbind ,Escape", "/keyword unbind ,Escape"}));
}

TEST_F(HyprlandListener, RefusedBindFailsTheStart) {
  hyprland.start();
  // The press bind is accepted and the release bind refused. A key that could go down but not up
  // is of no use, so the whole start fails.
  hyprland.refuse("bindr");
  auto listener = make();
  EXPECT_THROW(listener->start(), std::runtime_error);
  hyprland.kill();
  // A new listener, now with no Hyprland at the socket at all.
  auto absent = make();
  EXPECT_THROW(absent->start(), std::runtime_error);
}

TEST_F(HyprlandListener, FocusedApplication) {
  hyprland.start();
  hyprland.set_active_window(R"({"address":"0x55","class":"kitty","title":"~","xwayland":false})");
  const auto focused = hyprland_focused_app("sig_1", dir.path().string());
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->app_id, "kitty");
  EXPECT_FALSE(focused->xwayland);
  // A signature that would lead out of the instance folder is answered with no window.
  EXPECT_EQ(hyprland_focused_app("../sig_1", dir.path().string()), std::nullopt);
}

}  // namespace
}  // namespace dorlix
