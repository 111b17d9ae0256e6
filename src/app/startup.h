#pragma once

#include "core/paths.h"

#include <string>

namespace dorlix {

// The start banner: "=== Dorlix <version> старт (pid=..., <os> <release>/<arch>, <runtime>, log=...) ===".
std::string start_banner(const std::filesystem::path& log_path);

// The whole program: start-up in order, then the GUI event loop. Returns the exit code.
int run_dorlix(int argc, char** argv);

}  // namespace dorlix
