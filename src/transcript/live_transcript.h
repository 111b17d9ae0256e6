#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dorlix {

// The header a meeting's transcript starts with, given its start stamp.
std::string transcript_header(std::string_view start_stamp);

// One utterance as the live transcript stores it.
std::string transcript_line(std::string_view role, std::string_view time_stamp, std::string_view text);

// Appends `chunk` to the file, creating it. Throws std::system_error (path and the system's
// reason) when the file cannot be opened or written, so the caller can report it and go on.
void append_to_transcript(const std::filesystem::path& path, std::string_view chunk);

}  // namespace dorlix
