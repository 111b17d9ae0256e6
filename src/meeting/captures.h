#pragma once

#include "meeting/capture.h"

#include <filesystem>
#include <vector>

namespace dorlix {

// The real microphone and system-audio captures.
CaptureFactory default_capture_factory();

// Turns the spools a killed meeting left in `transcripts_dir` into "..._recovered.wav" files
// beside them; says on the console and in the log what it found. Never throws.
std::vector<std::filesystem::path> recover_meeting_spools(const std::filesystem::path& transcripts_dir);

}  // namespace dorlix
