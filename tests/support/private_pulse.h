#pragma once

#include "support/temp_dir.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dorlix::test {

// A PulseAudio server of the test's own, with a real-time microphone "mic" as its default
// source, that the test may kill to see what its clients do when the server goes away. Unlike
// the rig's shared server, killing it disturbs no other test.
class PrivatePulse {
 public:
  PrivatePulse() {
    std::filesystem::create_directories(dir_ / "xdg");
    std::filesystem::permissions(dir_ / "xdg", std::filesystem::perms::owner_all);
    write_file(dir_ / "pa.conf",
               "load-module module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "pulse.sock").string() +
                   "\n"
                   "load-module module-null-sink sink_name=feed rate=16000 channels=1\n"
                   "load-module module-remap-source master=feed.monitor source_name=mic\n"
                   "set-default-source mic\n");
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "-F",
                                     (dir_ / "pa.conf").string(),
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=false",
                                     "--log-target=file:" + (dir_ / "pa.log").string()};
    // Its own runtime folder: a second server in the rig's would find the first one's pid file.
    std::vector<std::string> env = {"HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + (dir_ / "xdg").string()};
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("PULSE_", 0) != 0)
        env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    const std::string probe = "pactl -s " + server() + " info >/dev/null 2>&1";
    for (int i = 0; i < 100 && pid_ > 0 && !ready_; ++i) {
      ready_ = std::system(probe.c_str()) == 0;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~PrivatePulse() { kill(); }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ready() const { return ready_; }
  std::string server() const { return "unix:" + (dir_ / "pulse.sock").string(); }
  std::string log() const { return read_file(dir_ / "pa.log"); }

  // Kills the server at once, as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace dorlix::test
