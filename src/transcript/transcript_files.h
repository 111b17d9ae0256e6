#pragma once

#include <QDateTime>

#include <filesystem>
#include <string>
#include <string_view>

namespace dorlix {

// The three files one meeting leaves in the transcripts folder.
struct TranscriptFiles {
  std::filesystem::path md;     // the transcript
  std::filesystem::path id;     // the meeting id
  std::filesystem::path draft;  // the live transcript kept before the rewrite
};

// Year-month-day "_" hour-minute of a meeting's local start time, e.g. "2025-03-14_09-05".
std::string meeting_start_stamp(const QDateTime& start);

// Wall-clock time of an utterance as the transcript shows it, e.g. "14:03:27".
std::string utterance_time_stamp(const QDateTime& at);

// The companions of a transcript: only its final ".md" is replaced.
TranscriptFiles transcript_files_for(const std::filesystem::path& md);

// Names for a meeting started at `start`: the first of meeting_<start>.md, meeting_<start>_2.md,
// ... of which none of the three files exists yet, so a second meeting in the same minute never
// takes over the first one's transcript or id. Creates the folder; throws when it cannot.
TranscriptFiles free_transcript_files(const std::filesystem::path& transcripts_dir, const QDateTime& start);

// A new random (version 4) meeting id in its 36-character form.
std::string new_meeting_id();

// Replaces the id file's content with `id` and no line end; throws on failure.
void write_meeting_id(const std::filesystem::path& id_path, const std::string& id);

// The whole file; throws (path and the system's reason) when it cannot be read, a folder included.
std::string read_transcript_file(const std::filesystem::path& path);

// Replaces the file's content through a temporary file beside it and a rename, so a crash or a
// full disk leaves the old content or the new one, never half. Throws on failure.
void replace_transcript_file(const std::filesystem::path& path, std::string_view content);

// Appends the user's notes as the "Особисті нотатки" section, unless they are blank or the file
// already has that section (a meeting's notes are written once). Throws when the file cannot be
// read or replaced.
void append_notes_section(const std::filesystem::path& path, const std::string& notes);

// Copies the live transcript to its draft, replacing an earlier draft; throws on failure.
void save_transcript_draft(const TranscriptFiles& files);

}  // namespace dorlix
