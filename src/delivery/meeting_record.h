#pragma once

#include "core/json.h"
#include "delivery/line_sink.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace dorlix {

// The transcript as receivers get it: valid UTF-8 (broken bytes become U+FFFD, so the hash we
// send matches the text we send) with LF line ends. Nothing when the file cannot be read.
std::optional<std::string> read_transcript_text(const std::filesystem::path& path);

// The first line's heading without its "#" marks, else the file name.
std::string meeting_title(const std::string& transcript, const std::filesystem::path& path);

// Everything after the first "\n## Summary (AI)", trimmed; "" without one.
std::string meeting_summary(const std::string& transcript);

// Local time with its UTC offset, e.g. 2025-01-31T09:05:12.345678+02:00; no fraction when the
// microseconds are zero.
std::string iso_local_time(std::chrono::system_clock::time_point when);

// "%H:%M:%S" now, the stamp of the program's own window lines.
std::string line_time_now();

// Adds an "AI" line when there is a window.
void add_ai_line(const MeetingLineSink& window, const std::string& text);

// Unicode-aware trimming of blanks, as the settings window's fields may carry them.
std::string trim_text(const std::string& text);

}  // namespace dorlix
