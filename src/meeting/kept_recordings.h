#pragma once

#include "meeting/post_process.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace dorlix {

// A meeting's recordings stay on disk until a full pass over them succeeds, so a failed pass can
// run again later. A kept channel is "<meeting stem>.mic.pcm" (or ".system.pcm") with a companion
// "<that name>.json" holding {"sample_rate": N, "lost_seconds": S}. They are not journals
// ("*.pcm.part"), so the start-up recovery never turns them into WAV files.
inline constexpr std::string_view KEPT_MIC = "mic";
inline constexpr std::string_view KEPT_SYSTEM = "system";
inline constexpr std::chrono::hours KEPT_RECORDINGS_MAX_AGE{24 * 7};

struct KeptRecordings {
  std::optional<ChannelAudio> mic;
  std::optional<ChannelAudio> system;
  bool any() const { return mic.has_value() || system.has_value(); }
};

// "<dir>/<stem>.<channel>.pcm" for the transcript "<dir>/<stem>.md".
std::filesystem::path kept_recording_path(const std::filesystem::path& transcript, std::string_view channel);

// Moves a closed spool (and away its journal companion) to the kept place of `channel`. Nothing
// when the spool does not exist; when it cannot be moved, the spool as it is, which the start-up
// recovery still finds if the process dies.
std::optional<ChannelAudio> keep_spool(const std::filesystem::path& spool, const std::filesystem::path& transcript,
                                       std::string_view channel, int sample_rate, double lost_seconds);

// What is kept for the transcript; a channel whose companion is unreadable counts as not kept.
KeptRecordings kept_recordings(const std::filesystem::path& transcript);
bool has_kept_recordings(const std::filesystem::path& transcript);

// Deletes a recording the pass read: a kept one with its companion, or a spool with its journal
// companion, and the upload copies made beside it. Ignores errors.
void discard_recording(const std::filesystem::path& recording);

// The newest meeting transcript in the folder (drafts are not meetings); nothing when there is none.
std::optional<std::filesystem::path> newest_meeting_transcript(const std::filesystem::path& dir);

// Start-up housekeeping: deletes kept recordings older than `max_age` (with a log line each) and
// upload copies a killed pass left behind. Returns the deleted recordings. Never throws.
std::vector<std::filesystem::path> expire_kept_recordings(
    const std::filesystem::path& dir, std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    std::chrono::seconds max_age = KEPT_RECORDINGS_MAX_AGE);

}  // namespace dorlix
