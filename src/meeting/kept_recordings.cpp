/*
 * Keeps a meeting's audio beside its transcript so that it can be processed again, and clears it
 * away later. A kept recording is a pair of files: the samples, and a JSON companion holding the
 * sample rate and the lost seconds, without which the samples count as absent. The transcript's
 * stem and the channel name make up the file name, and that name alone links recording, companion
 * and transcript, as nothing is held in memory. Most file system errors are turned into an empty
 * result or ignored rather than thrown.
 */
#include "meeting/kept_recordings.h"

#include "audio/journal.h"
#include "core/json.h"
#include "core/log.h"
#include "transcript/transcript_files.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace dorlix {
namespace {

// These suffixes are how files on disk are recognised. After a change, recordings kept earlier
// would be neither found nor expired.
constexpr std::string_view KEPT_SUFFIX = ".pcm";
constexpr std::string_view COMPANION_SUFFIX = ".json";
constexpr std::string_view UPLOAD_SUFFIX = ".16k.wav";

// Appends to the full name instead of replacing the extension: "meeting_x.mic.pcm" gets
// "meeting_x.mic.pcm.json". The expiry cuts the suffix off again to find the recording.
fs::path companion_of(const fs::path& kept) { return kept.string() + std::string(COMPANION_SUFFIX); }

std::optional<ChannelAudio> read_kept(const fs::path& kept) {
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(kept, ec);
  if (ec) return std::nullopt;
  std::ifstream in(companion_of(kept));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions: broken JSON yields a value that is not an object and fails the
  // next check.
  const Json meta = Json::parse(text.str(), nullptr, false);
  if (!meta.is_object()) return std::nullopt;
  const auto rate = meta.find("sample_rate");
  if (rate == meta.end() || !rate->is_number_integer() || rate->get<long long>() < 1 ||
      rate->get<long long>() > 1000000)
    return std::nullopt;
  double lost = 0;
  // Unlike the rate, this value is optional; a missing, negative or non-finite one counts as no
  // loss.
  if (const auto it = meta.find("lost_seconds"); it != meta.end() && it->is_number()) lost = it->get<double>();
  // Two bytes make one sample, and an odd last byte is dropped: 32001 bytes give 16000 samples.
  ChannelAudio audio{kept, 0, bytes / 2, static_cast<int>(rate->get<long long>())};
  audio.lost_seconds = std::isfinite(lost) && lost > 0 ? lost : 0.0;
  return audio;
}

// The strict comparison refuses a name that is nothing but the suffix, so the part before it is
// never empty.
bool ends_with(const std::string& name, std::string_view suffix) {
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The stem of a kept channel's transcript: "meeting_x.mic.pcm" -> "meeting_x".
std::optional<std::string> meeting_stem_of_kept(const std::string& name) {
  for (std::string_view channel : {KEPT_MIC, KEPT_SYSTEM}) {
    const std::string suffix = "." + std::string(channel) + std::string(KEPT_SUFFIX);
    if (ends_with(name, suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return std::nullopt;
}

}  // namespace

fs::path kept_recording_path(const fs::path& transcript, std::string_view channel) {
  return transcript.parent_path() /
         (transcript.stem().string() + "." + std::string(channel) + std::string(KEPT_SUFFIX));
}

// Moves a spool to its kept name. The result is empty only when the spool's size cannot be read;
// if a later step fails, the audio is returned at its old place, so the caller can still use it.
// The size is taken once at the start, so the spool must have been written out by then.
std::optional<ChannelAudio> keep_spool(const fs::path& spool, const fs::path& transcript, std::string_view channel,
                                       int sample_rate, double lost_seconds) {
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(spool, ec);
  if (ec) return std::nullopt;
  ChannelAudio in_place{spool, 0, bytes / 2, sample_rate};
  in_place.lost_seconds = lost_seconds;
  const fs::path kept = kept_recording_path(transcript, channel);
  Json meta = Json::object();
  meta["sample_rate"] = sample_rate;
  meta["lost_seconds"] = lost_seconds;
  try {
    // The companion first: a kept file without one would be unreadable.
    replace_transcript_file(companion_of(kept), dump_json(meta));
  } catch (const std::exception& e) {
    logger(LOG_MTG)->warn("запис зустрічі лишається у {}: {}", spool.string(), e.what());
    return in_place;
  }
  // A rename copies no audio, but it fails between file systems. The companion just written is
  // then taken back, as it would describe a recording that is not there.
  fs::rename(spool, kept, ec);
  if (ec) {
    logger(LOG_MTG)->warn("запис зустрічі лишається у {}: {}", spool.string(), ec.message());
    fs::remove(companion_of(kept), ec);
    return in_place;
  }
  // Done only after the move has succeeded; a spool that stays where it was keeps its journal
  // metadata.
  fs::remove(journal_meta_path(spool), ec);
  ChannelAudio audio{kept, 0, bytes / 2, sample_rate};
  audio.lost_seconds = lost_seconds;
  return audio;
}

KeptRecordings kept_recordings(const fs::path& transcript) {
  return {read_kept(kept_recording_path(transcript, KEPT_MIC)),
          read_kept(kept_recording_path(transcript, KEPT_SYSTEM))};
}

bool has_kept_recordings(const fs::path& transcript) { return kept_recordings(transcript).any(); }

void discard_recording(const fs::path& recording) {
  std::error_code ec;
  fs::remove(recording, ec);
  fs::remove(recording.string() + std::string(UPLOAD_SUFFIX), ec);
  // The recording may still be a spool that could not be moved, so its name decides which side
  // file goes with it.
  if (ends_with(recording.filename().string(), JOURNAL_SUFFIX)) {
    fs::remove(journal_meta_path(recording), ec);
  } else {
    fs::remove(companion_of(recording), ec);
  }
}

// Goes by file name and not by modification time, so editing an old transcript does not make it
// the newest. Drafts also end in ".md" and have to be excluded by name. A directory that cannot be
// read gives an empty result.
std::optional<fs::path> newest_meeting_transcript(const fs::path& dir) {
  std::optional<fs::path> newest;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("meeting_") || !ends_with(name, ".md") || ends_with(name, ".draft.md")) continue;
    // Names hold the start time, so the largest is the newest.
    if (!newest || name > newest->filename().string()) newest = it->path();
  }
  return newest;
}

// Must not overlap with keep_spool on the same directory: between writing the companion and
// renaming the spool, that companion looks orphaned and would be removed here.
std::vector<fs::path> expire_kept_recordings(const fs::path& dir, std::chrono::system_clock::time_point now,
                                             std::chrono::seconds max_age) {
  std::vector<fs::path> expired;
  try {
    std::vector<fs::path> kept;
    std::vector<fs::path> uploads;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (ends_with(name, UPLOAD_SUFFIX)) {
        uploads.push_back(it->path());
      } else if (meeting_stem_of_kept(name)) {
        kept.push_back(it->path());
      } else if (ends_with(name, std::string(KEPT_SUFFIX) + std::string(COMPANION_SUFFIX))) {
        // A companion whose recording is gone says nothing any more.
        const fs::path recording = it->path().parent_path() / name.substr(0, name.size() - COMPANION_SUFFIX.size());
        std::error_code missing;
        // Removed only when the recording is known to be absent; if the check itself fails, the
        // companion stays.
        if (meeting_stem_of_kept(recording.filename().string()) && !fs::exists(recording, missing) && !missing) {
          fs::remove(it->path(), missing);
        }
      }
    }
    // No pass runs at start-up, so an upload copy is what a killed pass left.
    for (const fs::path& upload : uploads) fs::remove(upload, ec);
    // Deletion waits until the directory has been read through, so recordings do not vanish under
    // the iterator.
    for (const fs::path& recording : kept) {
      std::error_code time_error;
      const auto written = fs::last_write_time(recording, time_error);
      if (time_error) continue;
      const auto age = now - std::chrono::file_clock::to_sys(written);
      // Age counts from the last write to the audio. With a limit of 7 days, a recording exactly 7
      // days old stays and one a second older goes; a time in the future gives a negative age and
      // stays.
      if (age <= max_age) continue;
      discard_recording(recording);
      logger(LOG_MTG)->info("видалено збережений запис зустрічі {}: старший за {} дн., переобробити його вже не можна",
                            recording.string(), std::chrono::duration_cast<std::chrono::hours>(max_age).count() / 24);
      expired.push_back(recording);
    }
  } catch (const std::exception& e) {
    logger(LOG_MTG)->error("прибирання збережених записів зустрічей не вдалося: {}", e.what());
  }
  // Directory order is unspecified, so sorting gives the caller a stable list.
  std::sort(expired.begin(), expired.end());
  return expired;
}

}  // namespace dorlix
