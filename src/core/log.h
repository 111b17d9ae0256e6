#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>

namespace dorlix {

// Logger names used across the program.
inline constexpr const char* LOG_MAIN = "dorlix";
inline constexpr const char* LOG_KBD = "dorlix.kbd";
inline constexpr const char* LOG_REC = "dorlix.rec";
inline constexpr const char* LOG_API = "dorlix.api";
inline constexpr const char* LOG_MTG = "dorlix.mtg";
inline constexpr const char* LOG_UNCAUGHT = "uncaught";

inline constexpr std::size_t LOG_MAX_BYTES = 5242880;
inline constexpr int LOG_BACKUP_COUNT = 3;

// Returns the named logger. Loggers exist before setup_logging (their lines are then dropped),
// so library code and tests can log freely.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// Points every logger at the rotating file (and the terminal from INFO up when wanted).
// Safe to call again: the previous sinks are removed first.
void setup_logging(const std::filesystem::path& log_path, bool to_terminal);

// The exact line layout, shared by the file and the terminal.
inline constexpr const char* LOG_PATTERN = "%Y-%m-%d %H:%M:%S %* %-9n | %v";

// Flushes every sink; used before an immediate process exit.
void flush_logs();

}  // namespace dorlix
