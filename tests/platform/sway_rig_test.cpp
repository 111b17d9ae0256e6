#include "platform/compositor_keys.h"
#include "platform/linux/sway_ipc.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace dorlix {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The rig's headless Sway, which runs as an unprivileged user of its own.
class RigSway : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = env("DORLIX_SWAY_SOCK");
    user = env("DORLIX_RIG_USER");
    xdg = env("DORLIX_SWAY_XDG");
    wayland = env("DORLIX_SWAY_WAYLAND");
    if (socket.empty() || user.empty() || xdg.empty() || wayland.empty()) {
      GTEST_SKIP() << "needs the rig's Sway (DORLIX_SWAY_SOCK, DORLIX_RIG_USER, DORLIX_SWAY_XDG, DORLIX_SWAY_WAYLAND)";
    }
    // Sway runs the bound command as its own user: the folder must be open to it.
    ::chmod(dir.path().c_str(), 0755);
    log = dir / "args.log";
    write_file(log, "");
    ::chmod(log.c_str(), 0666);
    program = dir / "fake-dorlix";
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\n");
    ::chmod(program.c_str(), 0755);
  }

  void TearDown() override {
    if (socket.empty()) return;
    // Whatever happened above, Sway keeps none of the test's binds or windows.
    for (const std::string& command : cleanup) run_quietly(command);
  }

  // Sends one command to Sway and returns its error, or nothing when it succeeded.
  std::optional<std::string> run(const std::string& command) {
    sway::Connection connection = sway::Connection::open(socket);
    return sway::command_error(connection.request(sway::RUN_COMMAND, command).payload);
  }

  void run_quietly(const std::string& command) {
    try {
      run(command);
    } catch (const std::exception&) {
    }
  }

  // wtype as Sway's user, so the key comes through Sway's own seat.
  void wtype(const std::string& args) {
    const std::string environment = "env XDG_RUNTIME_DIR='" + xdg + "' WAYLAND_DISPLAY='" + wayland + "' wtype " + args;
    if (std::system(("runuser -u '" + user + "' -- " + environment + " 2>/dev/null").c_str()) == 0) return;
    ASSERT_EQ(std::system(environment.c_str()), 0) << "wtype " << args;
  }

  std::string socket, user, xdg, wayland;
  TempDir dir;
  std::filesystem::path log;
  std::filesystem::path program;
  std::vector<std::string> cleanup = {"unbindsym F8", "unbindsym --release F8", "unbindsym Escape",
                                      "unbindsym --release Escape", "[app_id=\"dorlix-test-term\"] kill"};
};

TEST_F(RigSway, PressAndReleaseRunTheBoundProgram) {
  auto listener = make_sway_key_listener(
      {socket, program.string(), {}}, [](const ListenerKey&, KeyAction) {}, [](const std::string&) {});
  listener->set_bindings({{"dictate", {"f8"}}, {"cancel", {"esc"}}});
  listener->start();

  // One wtype for both: Sway releases a virtual keyboard's keys when its program exits, so a press
  // from one wtype and a release from another would race the exit's own release.
  wtype("-P F8 -s 400 -p F8");
  ASSERT_TRUE(wait_until([&] { return lines_of(read_file(log)).size() >= 2; })) << "the binds never ran";
  EXPECT_EQ(lines_of(read_file(log)), (std::vector<std::string>{"--key down f8", "--key up f8"}));

  // Esc belongs to other programs except while something records.
  listener->set_recording(true);
  ASSERT_TRUE(wait_until([&] {
    wtype("-k Escape");
    return lines_of(read_file(log)).size() >= 4;
  })) << "Esc was never bound while recording";
  // The press and the release run as two processes, which may append in either order.
  const auto lines = lines_of(read_file(log));
  EXPECT_EQ(std::set<std::string>(lines.begin() + 2, lines.end()),
            (std::set<std::string>{"--key down esc", "--key up esc"}));
  listener->set_recording(false);
  listener->stop();

  // Sway answers an unbind of a key it does not hold with an error: stop() left nothing behind.
  for (const std::string command : {"unbindsym F8", "unbindsym --release F8", "unbindsym Escape"}) {
    const auto error = run(command);
    ASSERT_TRUE(error) << command << " still had a bind";
    EXPECT_NE(error->find("Could not find binding"), std::string::npos) << *error;
  }
  const std::size_t before = lines_of(read_file(log)).size();
  wtype("-k F8");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines_of(read_file(log)).size(), before);
}

TEST_F(RigSway, BindsAreMadeAgainAfterAConfigurationReload) {
  auto listener = make_sway_key_listener(
      {socket, program.string(), {}}, [](const ListenerKey&, KeyAction) {}, [](const std::string&) {});
  listener->set_bindings({{"dictate", {"f8"}}});
  listener->start();
  ASSERT_EQ(run("reload"), std::nullopt);
  ASSERT_TRUE(wait_until([&] {
    wtype("-k F8");
    return lines_of(read_file(log)).size() >= 2;
  })) << "F8 stayed unbound after the reload";
  EXPECT_TRUE(listener->running());
}

TEST_F(RigSway, FocusedApplicationIsTheNewWindow) {
  // foot runs a command instead of the user's shell, which for the rig's user is nologin.
  ASSERT_EQ(run("exec foot --app-id=dorlix-test-term sleep 60"), std::nullopt);
  std::optional<FocusedApp> focused;
  EXPECT_TRUE(wait_until([&] {
    focused = sway_focused_app(socket);
    return focused && focused->app_id == "dorlix-test-term";
  })) << (focused ? focused->app_id : std::string("(nothing focused)"));
  if (focused) {
    EXPECT_FALSE(focused->xwayland);
  }
}

}  // namespace
}  // namespace dorlix
