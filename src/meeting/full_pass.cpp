/*
 * Runs the transcription of a finished meeting again from the recordings kept beside its
 * transcript, and words the result for the user. The settings are first gathered into a job, then
 * the transcript is claimed, the recordings are loaded into the job and the post-processor runs
 * it. Claims sit in one set shared by the whole process and guarded by a mutex, so they hold off
 * passes of this process only.
 */
#include "meeting/full_pass.h"

#include "core/config.h"
#include "meeting/kept_recordings.h"
#include "meeting/meeting_settings.h"
#include "meeting/post_process.h"
#include "speech/openai_stt.h"
#include "speech/transcribe.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace dorlix {
namespace {

// Held just for an insert or an erase, not for the length of a pass, so a second claim is refused
// at once instead of waiting.
std::mutex claims_mutex;
std::set<fs::path>& claimed() {
  static std::set<fs::path> paths;
  return paths;
}

// Two spellings of one path must give one key, or both could be claimed. If the file system cannot
// resolve the path, it is only tidied as text: "a/../b.md" becomes "b.md".
fs::path claim_key(const fs::path& transcript) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(transcript, ec);
  return ec ? transcript.lexically_normal() : key;
}

}  // namespace

std::string lost_seconds_text(double seconds) {
  // Written as a negation so that NaN is caught along with negative values; these and infinity
  // count as 0.
  if (!(seconds >= 0) || !std::isfinite(seconds)) seconds = 0;
  // From 9.95 on, one decimal would round to 10.0, so whole seconds take over. 0.42 gives "0,4 с",
  // 3.0 gives "3 с" and 12.6 gives "13 с".
  if (seconds < 9.95) {
    // Below ten seconds a tenth still says something; Ukrainian writes a decimal comma.
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    std::string out = text;
    if (const auto dot = out.find('.'); dot != std::string::npos) out[dot] = ',';
    if (out.ends_with(",0")) out.resize(out.size() - 2);
    return out + " с";
  }
  // The cap keeps the value within what llround can return.
  return std::to_string(std::llround(std::min(seconds, 1e15))) + " с";
}

std::optional<std::string> full_pass_note(const FullPassOutcome& outcome) {
  switch (outcome.result) {
    case FullPassOutcome::Result::rewritten: return "✓ Транскрипт переоброблено, дублі луни видалено.";
    case FullPassOutcome::Result::incomplete:
      return "⚠️ У записі бракує " + lost_seconds_text(outcome.lost_seconds) +
             " аудіо, тож лишаю live-транскрипт без переобробки.";
    case FullPassOutcome::Result::failed: {
      std::string note =
          "⚠️ Чистовий транскрипт не вдався (" + outcome.error + "), лишаю live-версію.";
      if (outcome.recordings_kept) note += " Запис збережено: «🔄 Переобробити» спробує ще раз.";
      return note;
    }
    case FullPassOutcome::Result::no_audio:
      // Without a reason there was simply nothing to process, which needs no note.
      if (outcome.error.empty()) return std::nullopt;
      return "Переобробляти нічого: " + outcome.error + ".";
    case FullPassOutcome::Result::busy: return "⏳ Цю зустріч саме обробляю, спробуй трохи згодом.";
  }
  return std::nullopt;
}

TranscriptClaim::TranscriptClaim(const fs::path& transcript) : transcript_(claim_key(transcript)) {
  std::lock_guard lock(claims_mutex);
  // The insert fails when another claim holds the key. The destructor then leaves the entry alone,
  // since erasing it would release the other holder's claim.
  owns_ = claimed().insert(transcript_).second;
}

TranscriptClaim::~TranscriptClaim() {
  if (!owns_) return;
  std::lock_guard lock(claims_mutex);
  claimed().erase(transcript_);
}

FullPassOutcome run_kept_pass(PostProcessJob job, const PostProcessor::Progress& progress) {
  FullPassOutcome outcome;
  try {
    // Must stay in scope until the outcome is complete; the claim ends with this block, also when
    // an exception leaves it.
    const TranscriptClaim claim(job.transcript_path);
    if (!claim.owns()) {
      outcome.result = FullPassOutcome::Result::busy;
      outcome.recordings_kept = has_kept_recordings(job.transcript_path);
      return outcome;
    }
    KeptRecordings kept = kept_recordings(job.transcript_path);
    if (!kept.any()) {
      outcome.result = FullPassOutcome::Result::no_audio;
      outcome.error = "запису цієї зустрічі вже немає";
      return outcome;
    }
    job.mic = std::move(kept.mic);
    job.system = std::move(kept.system);
    // Copied out because the job is moved away on the next line and its path is needed afterwards.
    const fs::path transcript = job.transcript_path;
    outcome = PostProcessor(std::move(job)).run(progress);
    // Looked up on disk again, since the pass can delete the recordings.
    outcome.recordings_kept = has_kept_recordings(transcript);
  } catch (const std::exception& e) {
    outcome.result = FullPassOutcome::Result::failed;
    outcome.error = e.what();
  }
  return outcome;
}

FullPassOutcome reprocess_meeting(const Config& cfg, const std::string& api_key, const fs::path& transcript,
                                  const std::function<void(const std::string&)>& progress,
                                  const std::function<void(const std::string&)>& console) {
  const MeetingSettings settings = read_meeting_settings(cfg);
  PostProcessJob job;
  job.services = Json::object();
  for (const char* key : {"groq_base_url", "elevenlabs_base_url"}) {
    if (cfg.contains(key)) job.services[key] = cfg.get(key);
  }
  job.api_key = api_key;
  job.eleven_key = settings.eleven_key;
  job.model = settings.model;
  job.diarize_model = settings.diarize_model;
  // "multi" becomes an empty language, and the vocabulary is then left out too: it goes along as a
  // prompt only when one language is fixed.
  job.language = settings.language == "multi" ? std::string() : settings.language;
  if (!job.language.empty() && !settings.vocabulary.empty()) {
    job.prompt = utf8_prefix(settings.vocabulary, VOCABULARY_MAX_CHARS);
  }
  job.mic_label = settings.mic_label;
  job.system_label = settings.system_label;
  job.transcript_path = transcript;
  job.console = console;
  return run_kept_pass(std::move(job), progress);
}

}  // namespace dorlix
