#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace dorlix {

class Config;

// How the full pass after a meeting ended.
struct FullPassOutcome {
  enum class Result {
    rewritten = 1,  // the transcript now holds the new dialogue; the recordings are gone
    failed,         // the live transcript stays; `error` says why
    incomplete,     // a recording lost audio: the live lines stay, the recordings are gone
    no_audio,       // nothing was recorded, or nothing is kept any more
    busy,           // another pass over this transcript runs right now
  };
  Result result = Result::failed;
  std::string error;
  double lost_seconds = 0;
  // The recordings wait on disk for another try ("🔄 Переобробити").
  bool recordings_kept = false;

  bool rewritten() const { return result == Result::rewritten; }
};

// The line the window's AI area shows for an outcome; nothing when there is nothing to say.
std::optional<std::string> full_pass_note(const FullPassOutcome& outcome);
// "12 с", "0,4 с": seconds as the notes name them.
std::string lost_seconds_text(double seconds);

// One full pass per transcript at a time: the finishing of a meeting holds its transcript from
// its pass to its end, a later pass for its whole run, so two never rewrite one file together.
class TranscriptClaim {
 public:
  explicit TranscriptClaim(const std::filesystem::path& transcript);
  ~TranscriptClaim();
  TranscriptClaim(const TranscriptClaim&) = delete;
  TranscriptClaim& operator=(const TranscriptClaim&) = delete;
  bool owns() const { return owns_; }

 private:
  std::filesystem::path transcript_;
  bool owns_ = false;
};

// The pass again, from a finished meeting's kept recordings and its transcript on disk, with the
// settings the configuration holds now. Never throws. `console` may be empty.
FullPassOutcome reprocess_meeting(const Config& cfg, const std::string& api_key,
                                  const std::filesystem::path& transcript,
                                  const std::function<void(const std::string&)>& progress,
                                  const std::function<void(const std::string&)>& console = {});

}  // namespace dorlix
