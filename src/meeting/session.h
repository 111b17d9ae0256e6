#pragma once

#include "core/json.h"
#include "meeting/capture.h"
#include "meeting/full_pass.h"
#include "meeting/live_client.h"
#include "meeting/meeting_settings.h"
#include "speech/transcribe.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dorlix {

class Config;
class MeetingChat;
class MeetingEngine;
struct PostProcessJob;

// The engine of one meeting: the transcript file, both captures, the way each source's audio
// goes (live recognition or pieces cut at pauses and sent to the recogniser by one worker per
// source), the echo filter, and every line to the window and the file.
class MeetingSession {
 public:
  using OnLine = std::function<void(const std::string& role, const std::string& ts, const std::string& text)>;
  using OnStatus = std::function<void(const std::string& text)>;

  static constexpr double BATCH_MAX_SECONDS = 90;
  static constexpr double CARRY_MAX_SECONDS = 240;
  static constexpr double ECHO_WINDOW_S = 20.0;
  static constexpr int MIC_SAMPLE_RATE = 16000;
  static constexpr int SYSTEM_SAMPLE_RATE = 48000;  // until the system capture sets its own

  struct Options {
    std::function<double()> clock;   // wall-clock seconds since the epoch; the system's when empty
    RetryPause pause;                // waits between rate-limited attempts; sleeps when empty
    double worker_wait_s = 60;       // how long stop waits for each worker
    LiveClientFactory live_factory;  // live recognition, used only with a live service key; the
                                     // streaming service's client when empty
    std::function<void(const std::string& line)> console;  // console_line when empty
    double full_pass_timeout_s = 180;                      // each request of the pass after the meeting
    double diarize_timeout_s = 300;
  };

  // Reads the settings once. `on_partial` may be empty. The callbacks are called from any thread,
  // also after stop() has returned (a worker that outlived the wait).
  MeetingSession(const Config& cfg, std::string api_key, OnLine on_line, OnStatus on_status, OnLine on_partial,
                 std::filesystem::path transcripts_dir, CaptureFactory captures, Options options);
  MeetingSession(const Config& cfg, std::string api_key, OnLine on_line, OnStatus on_status, OnLine on_partial,
                 std::filesystem::path transcripts_dir, CaptureFactory captures);
  // Stops a meeting that is still running.
  ~MeetingSession();
  MeetingSession(const MeetingSession&) = delete;
  MeetingSession& operator=(const MeetingSession&) = delete;

  // Opens the transcript and id files, then the pipeline and the captures. Throws when the
  // transcript cannot be created or the microphone cannot start; in the latter case everything
  // started is wound down again first, while the transcript and its id stay.
  void start();
  // Stops the captures, lets the workers finish their pieces and returns the transcript. Once it
  // has returned, lines of a worker that is still busy reach the window only: the file may be
  // copied or rewritten by then. A second call returns at once.
  std::filesystem::path stop();

  void set_language(const std::string& code);
  // Only "off", "smart" and "strict"; anything else is ignored.
  void set_crosstalk_mode(const std::string& mode);

  // The language for the recognisers that take one language: empty for automatic or mixed.
  std::string whisper_language() const;
  // The vocabulary as a recognition prompt, only when the language is definite.
  std::optional<std::string> stt_prompt() const;

  // Shows an utterance and appends it to the transcript; microphone text loses its echo first.
  // `time` is wall-clock seconds.
  void _emit(const std::string& role, double time, const std::string& text);
  void _start_groq_workers();
  // A live connection is gone for good: the meeting goes on in pieces, once and for good.
  void _dg_fatal(const std::string& role, const std::string& reason);

  // After stop(): keeps both recordings (see kept_recordings.h), transcribes them again, whole,
  // and rewrites the transcript. The recordings go once a pass succeeds, or when one of them lost
  // audio; after a failure they wait for reprocess(). Never throws. `progress` is called from two
  // threads at once.
  FullPassOutcome post_process_transcript(const std::function<void(const std::string&)>& progress = {});
  // After stop(), instead of a pass: keeps the recordings for a later one. True when any is kept.
  bool keep_recordings();
  // The pass again over the kept recordings and the transcript as it is on disk now.
  FullPassOutcome reprocess(const std::function<void(const std::string&)>& progress = {});

  // The language model's side of the meeting; any thread, also while the meeting runs.
  // The first two throw with a text for the user.
  std::string summarize(const std::string& transcript, const std::string& notes = {},
                        const std::optional<std::string>& recipe = std::nullopt);
  std::string ask(const std::string& transcript, const std::string& question, const std::string& notes = {});
  // Appends a summary to the transcript file; nothing on failure. Never throws.
  std::optional<std::string> finalize_with_summary(const std::string& notes = {},
                                                   const std::optional<std::string>& recipe = std::nullopt);
  void set_recipe(const std::string& key);
  std::string recipe() const;
  std::string chat_model() const;

  const MeetingSettings& settings() const;
  std::string language() const;
  std::string crosstalk_mode() const;
  bool live_mode() const;
  bool running() const;
  const std::string& api_key() const;
  const std::filesystem::path& transcript_path() const { return transcript_path_; }
  const std::string& meeting_id() const { return meeting_id_; }
  MeetingCapture* mic() const { return mic_.get(); }
  MeetingCapture* system() const { return system_.get(); }

 private:
  void wind_down_failed_start();
  PostProcessJob full_pass_job() const;

  std::shared_ptr<MeetingEngine> engine_;
  std::unique_ptr<MeetingChat> chat_;
  Json services_;  // the service addresses, for the work after the meeting
  Options options_;
  std::filesystem::path transcripts_dir_;
  CaptureFactory captures_;
  double worker_wait_s_;
  std::filesystem::path transcript_path_;
  std::string meeting_id_;
  std::mutex stop_mutex_;
  bool started_ = false;
  bool stopped_ = false;
  // Declared last: they feed the engine's routers, so they go first.
  std::unique_ptr<MeetingCapture> mic_;
  std::unique_ptr<MeetingCapture> system_;
};

}  // namespace dorlix
