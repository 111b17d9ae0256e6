#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dorlix {

// CLOCK_BOOTTIME in seconds.
double boot_clock_seconds();
// When this process was forked, in seconds on the boot clock (10 ms steps): the stamp key
// commands carry. A press and its release run as two processes started a few ms apart, and a
// loaded machine can let the later one reach main() first; the fork time keeps their order.
// The current time when /proc cannot tell.
double process_started_seconds();

// `dorlix --key down|up KEYS` hands one key event to the running program over the command
// socket (`socket`; empty: the user's own); `dorlix --toggle`, `--cancel` and `--meeting` act as
// the dictation toggle, cancel and meeting keys do. Returns the exit code: 0 taken, 1 not taken
// or nobody running, 2 bad arguments. What the program did goes to `out` as one line, failures
// to `err` (a key taken prints nothing). Nothing for any other command line: the program starts
// as usual. `args` leaves out the program name.
std::optional<int> run_command_line(const std::vector<std::string>& args, double started_s, std::ostream& out,
                                    std::ostream& err, const std::filesystem::path& socket = {});

}  // namespace dorlix
