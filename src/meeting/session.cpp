/*
 * Runs one meeting from opening the transcript to the transcription pass afterwards, mostly by
 * handing work to the engine, the chat and the capture objects. Captures write into the engine's
 * per-source feeds, and their notices return on capture threads through callbacks that hold the
 * engine itself, not the session. start() opens the file before any audio can arrive; stop() shuts
 * the same chain down from the source end: captures, feeds, workers, file. The capture objects
 * stay after stop() because the later pass still asks them for spool path, sample rate and lost
 * seconds.
 */
#include "meeting/session.h"

#include "core/config.h"
#include "core/console.h"
#include "meeting/crosstalk.h"
#include "meeting/deepgram_live.h"
#include "meeting/kept_recordings.h"
#include "meeting/meeting_chat.h"
#include "meeting/meeting_engine.h"
#include "meeting/post_process.h"
#include "speech/engines.h"
#include "transcript/live_transcript.h"

#include <QDateTime>

#include <cmath>

namespace dorlix {
namespace {

Json service_addresses(const Config& cfg) {
  Json map = Json::object();
  // An address the configuration lacks is left out of the object altogether, so a reader can tell
  // "not configured" by the missing key.
  for (const char* key : {"groq_base_url", "elevenlabs_base_url"}) {
    if (cfg.contains(key)) map[key] = cfg.get(key);
  }
  return map;
}

// Fills only the callbacks left empty. The live factory is not handled here because its default
// also needs the configuration and the console chosen here.
MeetingSession::Options with_defaults(MeetingSession::Options options) {
  if (!options.clock) options.clock = wall_clock_seconds;
  if (!options.pause) options.pause = sleep_seconds;
  if (!options.console) options.console = console_line;
  return options;
}

}  // namespace

MeetingSession::MeetingSession(const Config& cfg, std::string api_key, OnLine on_line, OnStatus on_status,
                               OnLine on_partial, std::filesystem::path transcripts_dir, CaptureFactory captures)
    : MeetingSession(cfg, std::move(api_key), std::move(on_line), std::move(on_status), std::move(on_partial),
                     std::move(transcripts_dir), std::move(captures), Options{}) {}

MeetingSession::MeetingSession(const Config& cfg, std::string api_key, OnLine on_line, OnStatus on_status,
                               OnLine on_partial, std::filesystem::path transcripts_dir, CaptureFactory captures,
                               Options options)
    : transcripts_dir_(std::move(transcripts_dir)),
      captures_(std::move(captures)),
      worker_wait_s_(options.worker_wait_s) {
  // The parameter is moved from here, so later code reads options_; worker_wait_s_ was already
  // taken from it in the initialiser list.
  options_ = with_defaults(std::move(options));
  // Comes after the defaults, so the factory gets a usable console even when the caller gave none.
  if (!options_.live_factory) options_.live_factory = deepgram_live_factory(cfg, {}, options_.console);
  engine_ = std::make_shared<MeetingEngine>(cfg, read_meeting_settings(cfg), std::move(api_key), std::move(on_line),
                                            std::move(on_status), std::move(on_partial), options_.clock, options_.pause,
                                            options_.console);
  engine_->build(options_.live_factory);
  services_ = service_addresses(cfg);
  // The key is read back from the engine because the parameter was moved into it above.
  chat_ = std::make_unique<MeetingChat>(services_, engine_->api_key, engine_->settings.chat_model,
                                        engine_->settings.recipe, options_.console);
}

// After an explicit stop() or a failed microphone start this does nothing more, since stopped_ is
// already set.
MeetingSession::~MeetingSession() {
  if (started_) stop();
}

void MeetingSession::start() {
  // The engine's clock gives seconds and Qt wants whole milliseconds, so 1000.25 s becomes
  // 1000250. Using that clock keeps the transcript's start on the same time base as the engine,
  // also with a clock passed in the options.
  const QDateTime start_time =
      QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(engine_->now() * 1000.0)));
  MeetingTranscript transcript = start_meeting_transcript(transcripts_dir_, start_time);
  transcript_path_ = transcript.files.md;
  meeting_id_ = transcript.meeting_id;
  engine_->open_file(transcript_path_);
  // Set only once the transcript is open: if creating it throws, stop() and the destructor have
  // nothing to wind down.
  started_ = true;

  engine_->running = true;
  // With live recognition the piece workers are not started here; _start_groq_workers() can still
  // start them later.
  if (!engine_->live_mode.load()) engine_->start_workers();

  // The status line names what is being recorded, and either source may come and go while the
  // meeting runs; changes arrive from the captures' threads.
  struct Sources {
    // Guards both fields below. They combine into four lines: with a device set and mic_down true,
    // for example, the line names system audio only.
    std::mutex mutex;
    bool mic_down = false;
    std::optional<std::string> system_device;  // while system audio is recorded
    std::string line() const {
      if (!system_device)
        return mic_down ? "Мікрофон недоступний — пробую під'єднати знову…"
                        : "Пишу тільки мікрофон (системний звук недоступний)";
      return mic_down ? "Пишу тільки систему (" + *system_device + ") — мікрофон недоступний"
                      : "Пишу мікрофон + систему (" + *system_device + ")";
    }
  };
  // Shared, because the capture callbacks keep using it after start() has returned.
  auto sources = std::make_shared<Sources>();
  std::shared_ptr<MeetingEngine> engine = engine_;
  // The change runs with the lock held, and the mutex is not recursive, so a change must not call
  // update_status itself.
  const auto update_status = [engine, sources](const std::function<void(Sources&)>& change) {
    // Under the lock, so two changes from two threads never leave the older line showing.
    std::lock_guard lock(sources->mutex);
    change(*sources);
    engine->status(sources->line());
  };
  CaptureNotice on_warning = [engine](const std::string& text) { engine->note_to_window(text); };

  MicNotices mic_notices;
  mic_notices.warning = on_warning;
  mic_notices.lost = [engine, update_status](const std::string& text) {
    engine->note_to_window(text);
    update_status([](Sources& s) { s.mic_down = true; });
  };
  mic_notices.back = [engine, update_status](const std::string& text) {
    engine->note_to_window(text);
    update_status([](Sources& s) { s.mic_down = false; });
  };

  const std::filesystem::path dir = transcript_path_.parent_path();
  // The spools sit beside the transcript and share its stem: "a.md" gives "a.mic.pcm.part" and
  // "a.system.pcm.part".
  const std::string stem = transcript_path_.stem().string();
  try {
    mic_ = captures_.make_mic(*engine_->feeds[MeetingEngine::MIC], MIC_SAMPLE_RATE, std::move(mic_notices),
                              dir / (stem + ".mic.pcm.part"));
    mic_->start();
  } catch (...) {
    // Also reached when make_mic itself throws; mic_ is then null, which the wind-down allows for.
    // The exception goes on to the caller only after everything has been ended.
    wind_down_failed_start();
    throw;
  }

  CaptureNotice on_device_change = [engine, update_status](const std::string& name) {
    engine->note_to_window("Пристрій виводу змінився — пишу «" + name + "».");
    // Capturing the name by reference is fine here, because update_status runs the change before
    // it returns.
    update_status([&name](Sources& s) { s.system_device = name; });
  };
  // Unlike the microphone, system audio is optional: a failure here is reported and the meeting
  // goes on with the microphone alone.
  try {
    system_ = captures_.make_system(*engine_->feeds[MeetingEngine::SYSTEM], on_warning, on_device_change,
                                    dir / (stem + ".system.pcm.part"));
    system_->start();
    const std::string device = system_->device_name();
    update_status([&device](Sources& s) { s.system_device = device; });
  } catch (const std::exception& e) {
    if (system_) system_->stop();
    // A null system_ is how stop(), keep_recordings() and the later pass know there is no system
    // channel.
    system_.reset();
    engine_->say(std::string("[!] Системний звук недоступний: ") + e.what());
    // Clears a name that a device change may have set before the failure, and shows the
    // microphone-only line.
    update_status([](Sources& s) { s.system_device.reset(); });
  }
}

// Follows the order of stop() without flushing the feeds. Setting stopped_ at the end makes a
// later stop(), including the destructor's, return the transcript path without repeating any of
// this.
void MeetingSession::wind_down_failed_start() {
  // The meeting never ran: nothing may keep working on it, but its header and id stay.
  if (mic_) mic_->stop();
  mic_.reset();
  engine_->end_input();
  if (engine_->dg) engine_->dg->close();
  engine_->end_workers(worker_wait_s_);
  engine_->close_file();
  stopped_ = true;
}

// The lock is held throughout, so a second caller arriving meanwhile waits for the first to finish
// and then gets the path. Before start() the returned path is empty.
std::filesystem::path MeetingSession::stop() {
  std::lock_guard lock(stop_mutex_);
  if (!started_ || stopped_) return transcript_path_;
  stopped_ = true;
  if (mic_) {
    mic_->stop();
    // Flushed only after the capture has stopped; the other way round, audio arriving in between
    // would miss the flush.
    engine_->feeds[MeetingEngine::MIC]->flush();
  }
  if (system_) {
    system_->stop();
    engine_->feeds[MeetingEngine::SYSTEM]->flush();
  }
  // Must follow both flushes, so that the last audio of each source is handed over before the
  // input is declared finished.
  engine_->end_input();
  if (engine_->dg) engine_->dg->close();
  engine_->end_workers(worker_wait_s_);
  // From here on the file is the finisher's: it is copied to the draft and rewritten.
  engine_->close_file();
  return transcript_path_;
}

void MeetingSession::set_language(const std::string& code) {
  // Normalised once, so the engine and the live client are given the same code.
  const std::string language = normalize_lang(code);
  engine_->set_language(language);
  if (engine_->live_mode.load() && engine_->dg) engine_->dg->set_language(language);
}

void MeetingSession::set_crosstalk_mode(const std::string& mode) { engine_->gate.set_mode(mode); }

std::string MeetingSession::whisper_language() const { return engine_->whisper_language(); }

std::optional<std::string> MeetingSession::stt_prompt() const { return engine_->stt_prompt(); }

void MeetingSession::_emit(const std::string& role, double time, const std::string& text) {
  engine_->emit_utterance(role, time, text);
}

void MeetingSession::_start_groq_workers() { engine_->start_workers(); }

void MeetingSession::_dg_fatal(const std::string& role, const std::string& reason) { engine_->dg_fatal(role, reason); }

// Everything the pass needs except the audio: post_process_transcript() adds the two channels,
// reprocess() leaves them to run_kept_pass(). Language and prompt are read at the time of the
// call, so a change made during the meeting counts.
PostProcessJob MeetingSession::full_pass_job() const {
  PostProcessJob job;
  job.services = services_;
  job.api_key = engine_->api_key;
  job.eleven_key = engine_->settings.eleven_key;
  job.model = engine_->settings.model;
  job.diarize_model = engine_->settings.diarize_model;
  job.language = whisper_language();
  job.prompt = stt_prompt();
  job.mic_label = engine_->settings.mic_label;
  job.system_label = engine_->settings.system_label;
  job.transcript_path = transcript_path_;
  job.pause = options_.pause;
  job.console = options_.console;
  job.stt_timeout_s = options_.full_pass_timeout_s;
  job.diarize_timeout_s = options_.diarize_timeout_s;
  return job;
}

// The answer comes from what is on disk for this transcript, not from the two calls, so recordings
// kept earlier count as well.
bool MeetingSession::keep_recordings() {
  const auto keep = [this](const MeetingCapture* capture, std::string_view channel) {
    if (capture)
      keep_spool(capture->spool_path(), transcript_path_, channel, capture->sample_rate(), capture->lost_seconds());
  };
  keep(mic_.get(), KEPT_MIC);
  keep(system_.get(), KEPT_SYSTEM);
  return has_kept_recordings(transcript_path_);
}

FullPassOutcome MeetingSession::post_process_transcript(const std::function<void(const std::string&)>& progress) {
  FullPassOutcome outcome;
  try {
    PostProcessJob job = full_pass_job();
    // A spool that cannot move stays where it is and is read there.
    const auto channel = [this](const MeetingCapture* capture, std::string_view name) -> std::optional<ChannelAudio> {
      // No capture means no channel, and the job's optional stays empty.
      if (!capture) return std::nullopt;
      if (auto kept = keep_spool(capture->spool_path(), transcript_path_, name, capture->sample_rate(),
                                 capture->lost_seconds())) {
        return kept;
      }
      // Reached when keep_spool gives nothing: the channel is then looked up among the recordings
      // already kept for this transcript.
      return name == KEPT_MIC ? kept_recordings(transcript_path_).mic : kept_recordings(transcript_path_).system;
    };
    job.mic = channel(mic_.get(), KEPT_MIC);
    job.system = channel(system_.get(), KEPT_SYSTEM);
    outcome = PostProcessor(std::move(job)).run(progress);
    // Looked up again after the run, since the pass may have deleted the recordings.
    outcome.recordings_kept = has_kept_recordings(transcript_path_);
  } catch (const std::exception& e) {
    outcome.result = FullPassOutcome::Result::failed;
    outcome.error = e.what();
  }
  return outcome;
}

// Does not use the capture objects, but needs the transcript path that start() set.
FullPassOutcome MeetingSession::reprocess(const std::function<void(const std::string&)>& progress) {
  return run_kept_pass(full_pass_job(), progress);
}

std::string MeetingSession::summarize(const std::string& transcript, const std::string& notes,
                                      const std::optional<std::string>& recipe) {
  return chat_->summarize(transcript, notes, recipe);
}

std::string MeetingSession::ask(const std::string& transcript, const std::string& question, const std::string& notes) {
  return chat_->ask(transcript, question, notes);
}

// Works on the file at transcript_path_, unlike summarize() and ask(), which take the text from
// the caller; start() must have run first.
std::optional<std::string> MeetingSession::finalize_with_summary(const std::string& notes,
                                                                 const std::optional<std::string>& recipe) {
  return chat_->finalize_with_summary(transcript_path_, notes, recipe);
}

void MeetingSession::set_recipe(const std::string& key) { chat_->set_recipe(key); }

std::string MeetingSession::recipe() const { return chat_->recipe(); }

std::string MeetingSession::chat_model() const { return chat_->chat_model(); }

// The reference points into the engine, so it must not be kept beyond the engine's life; the same
// goes for api_key().
const MeetingSettings& MeetingSession::settings() const { return engine_->settings; }

std::string MeetingSession::language() const { return engine_->language(); }

std::string MeetingSession::crosstalk_mode() const { return std::string(crosstalk_mode_name(engine_->gate.mode())); }

bool MeetingSession::live_mode() const { return engine_->live_mode.load(); }

bool MeetingSession::running() const { return engine_->running.load(); }

const std::string& MeetingSession::api_key() const { return engine_->api_key; }

}  // namespace dorlix
