#pragma once

#include "transcript/transcript_files.h"

#include <QDateTime>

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

struct MeetingTranscript {
  TranscriptFiles files;
  std::string meeting_id;
  bool id_written = false;
};

// Opens a meeting's files: the first free names for `start`, a new transcript holding only the
// header, and a new id beside it. The transcript is created exclusively, so a name taken between
// the choice and the creation moves on to the next one. Throws when the transcript cannot be
// created; a failed id write only shows in `id_written`, since the meeting goes on without it.
MeetingTranscript start_meeting_transcript(const std::filesystem::path& transcripts_dir, const QDateTime& start);

}  // namespace dorlix
