#pragma once

#include "platform/append_file.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

// A journal is the raw PCM of a recording in progress, named "<stamp>.pcm.part", with a
// companion "<stamp>.pcm.part.meta" holding {"sample_rate": N}.
inline constexpr std::string_view JOURNAL_SUFFIX = ".pcm.part";
inline constexpr std::string_view JOURNAL_META_SUFFIX = ".meta";
inline constexpr std::string_view RECOVERED_SUFFIX = "_recovered.wav";
inline constexpr int JOURNAL_DEFAULT_RATE = 16000;

std::filesystem::path journal_meta_path(const std::filesystem::path& journal);

// The companion's exact content: one space after the colon, nothing else (22 bytes at 16000 Hz).
std::string journal_meta_text(int sample_rate);

// Writes the companion and an empty journal (truncating an old one). Throws UserError.
void create_journal(const std::filesystem::path& journal, int sample_rate);

// Appends `bytes` to an existing journal whose good part is `good_size` bytes long. On failure
// the journal is cut back to that size, so a retry never duplicates audio; returns false then.
// A journal that no longer exists is not created again.
bool append_journal(const std::filesystem::path& journal, std::string_view bytes, std::size_t good_size);

// A journal held open for appending while its recording runs. What a write hands over sits in
// the page cache, so a killed process loses none of it; sync() is for a power cut.
class JournalAppender {
 public:
  JournalAppender() = default;
  // Opens a journal create_journal made. Throws UserError.
  explicit JournalAppender(const std::filesystem::path& journal);

  bool is_open() const { return file_.is_open(); }
  // As append_journal: on failure the file is cut back to `good_size` and false returned.
  bool append(std::string_view bytes, std::size_t good_size);
  // Forces the written audio to the disk.
  bool sync() { return file_.sync(); }
  void close() { file_.close(); }

 private:
  AppendFile file_;
  bool torn_ = false;  // a failed write could not be cut back yet
};

// Deletes a journal and its companion, ignoring errors.
void remove_journal(const std::filesystem::path& journal);

// The sample rate a companion names; 16000 when it is missing, unreadable or names no rate a
// microphone could have (logged, unless the companion is simply missing).
int read_journal_rate(const std::filesystem::path& journal);

struct RecoveredRecording {
  std::filesystem::path wav_path;
  double seconds = 0.0;
};

// Turns every journal left in `folder` into "<stamp>_recovered.wav", oldest first, and deletes
// the journal. The audio is copied in bounded pieces, never read whole, and a half sample at
// the end (a kill in the middle of a write) is dropped. Journals without a whole sample or shorter
// than `min_seconds` are deleted without a WAV. A journal that cannot be read, or whose WAV
// cannot be written, is left for the next try.
std::vector<RecoveredRecording> recover_orphan_recordings(const std::filesystem::path& folder,
                                                          double min_seconds = 1.0);

}  // namespace dorlix
