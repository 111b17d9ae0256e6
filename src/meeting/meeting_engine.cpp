/*
 * Turns two audio channels, microphone and system, into transcript lines for the window and the
 * file. A block goes either to the live client or, once live mode is off, to the channel's
 * chunker, whose pieces wait in a queue for that channel's worker thread to send to the
 * recogniser. Both ways end in `emit_utterance`, which filters echo, informs the window and
 * appends to the file while it is open. One flag, `live_mode`, covers both channels, so losing one
 * connection moves both to pieces. `build` comes before any audio, and `end_input` before
 * `end_workers`, because workers loop for as long as `running` is set.
 */
#include "meeting/meeting_engine.h"

#include "core/errors.h"
#include "core/threads.h"
#include "meeting/audio_util.h"
#include "meeting/echo_filter.h"
#include "meeting/session.h"
#include "speech/groq.h"
#include "speech/openai_stt.h"
#include "text/polish.h"
#include "text/unicode_text.h"
#include "transcript/live_transcript.h"
#include "transcript/transcript_files.h"

#include <QDateTime>

#include <cmath>

namespace dorlix {
namespace {

double seconds_of(std::size_t samples, int rate) { return rate > 0 ? static_cast<double>(samples) / rate : 0.0; }

// Rounds to the nearest millisecond instead of truncating: 12.3456 s becomes 12346 ms.
std::string time_stamp(double time) {
  return utterance_time_stamp(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(time * 1000.0))));
}

// Tells stop that a worker has finished, however it ended.
struct MarkDone {
  // Shared, not referenced: `end_workers` may give up waiting and drop its `Worker`, while the
  // detached thread still has to lock the mutex and set the flag.
  std::shared_ptr<std::pair<std::mutex, std::condition_variable>> signal;
  std::shared_ptr<bool> done;
  ~MarkDone() {
    // The flag changes under the mutex the waiter holds while testing it; otherwise the
    // notification could fall between its test and its sleep and be missed.
    std::lock_guard lock(signal->first);
    *done = true;
    signal->second.notify_all();
  }
};

// A transcript line is one line of the file: a break inside a recogniser's answer would cut it and
// the reader would lose the rest.
std::string fold_line_breaks(std::string_view text) {
  // Some breaks take several bytes, so `break_at` returns the length to skip, with 0 for no break.
  static constexpr std::string_view BREAKS[] = {"\r", "\n", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  const auto break_at = [&](std::size_t i) -> std::size_t {
    for (std::string_view b : BREAKS) {
      if (text.substr(i, b.size()) == b) return b.size();
    }
    return 0;
  };
  // A run of breaks, with the blanks around it, becomes one space: "one \r\n  two" gives "one
  // two". The space is added only when more text follows, so breaks at the start or end leave
  // nothing behind.
  std::string out;
  out.reserve(text.size());
  bool folded = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = break_at(i)) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      folded = true;
      i += n;
      continue;
    }
    if (folded) {
      if (text[i] == ' ' || text[i] == '\t') {
        ++i;
        continue;
      }
      if (!out.empty()) out += ' ';
      folded = false;
    }
    out += text[i++];
  }
  return out;
}

Config service_config(const Config& cfg) {
  Json map = Json::object();
  if (cfg.contains("groq_base_url")) map["groq_base_url"] = cfg.get("groq_base_url");
  return Config(std::move(map));
}

}  // namespace

_LiveFeed::_LiveFeed(MeetingEngine& engine, std::size_t source, Chunker::OnChunk on_chunk, int rate, Chunker::Gate gate,
                     Chunker::OnLoud on_loud)
    : engine_(engine),
      source_(source),
      chunker_(rate, std::move(on_chunk), engine.settings.silence_threshold, engine.settings.silence_seconds, 1.0,
               engine.settings.chunk_max_seconds, std::move(gate), std::move(on_loud)) {}

void _LiveFeed::feed(std::span<const std::int16_t> block) { engine_.route(source_, *this, block); }

// Ends the channel's input on whichever path is in use now. A meeting that began live but fell
// back has its tail in the chunker, not in the connection.
void _LiveFeed::flush() {
  if (engine_.live_mode.load() && engine_.dg) {
    engine_.dg->close_role(engine_.roles[source_]);
  } else {
    chunker_.flush();
  }
}

// Later initialisers read `settings`, not `s`, which is already moved from; for the same reason
// `gate` has to receive its copy of `clock` before `clock_` takes the original.
MeetingEngine::MeetingEngine(const Config& cfg, MeetingSettings s, std::string key, OnLine on_line, OnStatus on_status,
                             OnLine on_partial, std::function<double()> clock, RetryPause pause, Console console)
    : settings(std::move(s)),
      api_key(std::move(key)),
      gate(settings.crosstalk_mode, settings.crosstalk_window, clock),
      roles{settings.mic_label, settings.system_label},
      service_cfg_(service_config(cfg)),
      on_line_(std::move(on_line)),
      on_status_(std::move(on_status)),
      on_partial_(std::move(on_partial)),
      clock_(std::move(clock)),
      pause_(std::move(pause)),
      console_(std::move(console)),
      language_(settings.language) {}

MeetingEngine::~MeetingEngine() {
  // Only a detached worker can drop the last reference; every other one was joined by then.
  for (Worker& worker : workers_) {
    if (!worker.thread.joinable()) continue;
    if (worker.thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a std::thread that is still joinable would end
      // the process.
      worker.thread.detach();
    } else {
      worker.thread.join();
    }
  }
}

// The engine must already be owned by a shared_ptr: the live callbacks hold a weak reference to
// it, and `start_workers` needs a shared one.
void MeetingEngine::build(const LiveClientFactory& live_factory) {
  for (std::size_t source : {MIC, SYSTEM}) {
    auto on_chunk = [this, source](std::vector<std::int16_t> samples) {
      // The rate is read when a piece is cut, not when the feed is built, because it can change
      // during the meeting. The time stamped on the piece is also that of the cut.
      jobs_[source].push({std::move(samples), feeds[source]->sample_rate(), clock_()});
    };
    Chunker::Gate gate_fn;
    Chunker::OnLoud on_loud;
    // Crosstalk control runs one way: loud system audio marks the gate, and the microphone's
    // chunker asks it whether to drop a level.
    if (source == MIC) {
      gate_fn = [this](float level) { return gate.should_drop_mic(level); };
    } else {
      on_loud = [this](float level, double) { gate.mark_system(level); };
    }
    const int rate = source == MIC ? MeetingSession::MIC_SAMPLE_RATE : MeetingSession::SYSTEM_SAMPLE_RATE;
    feeds[source] = std::make_unique<_LiveFeed>(*this, source, on_chunk, rate, gate_fn, on_loud);
  }
  if (!live_factory || settings.deepgram_key.empty()) return;
  // The engine owns the client and the client keeps the callbacks, so a shared reference here
  // would be a cycle that never frees either.
  std::weak_ptr<MeetingEngine> weak = weak_from_this();
  LiveCallbacks callbacks;
  callbacks.on_partial = [weak](const std::string& role, double time, const std::string& text) {
    auto self = weak.lock();
    if (!self || !self->on_partial_) return;
    try {
      self->on_partial_(role, time_stamp(time), text);
    } catch (...) {
      // A partial line is a preview; the final one follows.
    }
  };
  callbacks.on_final = [weak](const std::string& role, double time, const std::string& text) {
    if (auto self = weak.lock()) self->emit_utterance(role, time, collapse_char_runs(text));
  };
  callbacks.on_fatal = [weak](const std::string& role, const std::string& reason) {
    if (auto self = weak.lock()) self->dg_fatal(role, reason);
  };
  callbacks.on_slow = [weak](const std::string& role, double unsent_s) {
    if (auto self = weak.lock()) self->dg_slow(role, unsent_s);
  };
  dg = live_factory(settings.deepgram_key, language(), std::move(callbacks));
  // Set after `dg`, because other code takes a true flag as proof that the client exists.
  live_mode = dg != nullptr;
}

void MeetingEngine::route(std::size_t source, _LiveFeed& feed, std::span<const std::int16_t> block) {
  if (live_mode.load()) {
    const std::string& role = roles[source];
    if (!feed.live_opened.load()) {
      // The connection opens at the first block: only then does the system channel know its rate.
      std::lock_guard lock(pipe_lock_);
      // Both conditions are tested again under the lock, since the other channel may have turned
      // live mode off while this one waited.
      if (!feed.live_opened.load() && live_mode.load()) {
        if (dg->open(role, feed.sample_rate())) {
          feed.live_opened = true;
        } else {
          live_mode = false;
        }
      }
    }
    // Read afresh because the opening may just have failed. In that case this same block goes on
    // to the chunker below, so the first words are not lost.
    if (live_mode.load()) {
      dg->send(role, block);
      return;
    }
    // Called with `pipe_lock_` already released: `dg_fatal` takes it again through
    // `start_workers`, and locking it twice on one thread would deadlock.
    dg_fatal(role, "не вдалося підключитись");
  }
  feed.chunker().feed(block);
}

void MeetingEngine::dg_fatal(const std::string& /*role*/, const std::string& reason) {
  std::lock_guard lock(fallback_mutex_);
  // A cleared flag alone does not mean the fallback is done: `route` clears it before calling
  // here, when no worker runs yet. Only with workers started as well is a repeated report dropped,
  // so the user sees the status once.
  if (!live_mode.load() && workers_started_.load()) return;
  live_mode = false;
  if (!start_workers()) return;
  status("Живий транскрипт недоступний — пишу шматками (" + reason + "). Чистовий текст буде повним.");
}

void MeetingEngine::dg_slow(const std::string& role, double unsent_s) {
  // Once the meeting is in pieces already, the lag of a connection that gets no audio is no news.
  if (!live_mode.load()) return;
  note_to_window("Зв'язок надто повільний для живого транскрипту: «" + role + "» відстав на " +
                 std::to_string(std::lround(unsent_s)) + " с. Далі пишу шматками.");
}

bool MeetingEngine::start_workers() {
  std::lock_guard lock(pipe_lock_);
  if (!workers_.empty()) return true;
  // After `end_workers` the list is empty again; without this flag a late connection failure would
  // start threads that nobody waits for.
  if (workers_closed_) return false;
  for (std::size_t source : {MIC, SYSTEM}) {
    Worker worker;
    worker.signal = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    worker.done = std::make_shared<bool>(false);
    worker.thread = start_thread("stt-" + roles[source],
                                 [self = shared_from_this(), source, signal = worker.signal, done = worker.done] {
                                   const MarkDone mark{signal, done};
                                   self->worker_loop(source);
                                 });
    workers_.push_back(std::move(worker));
  }
  workers_started_ = true;
  return true;
}

// Pieces already queued are still processed: a worker leaves its loop only when `running` is false
// and its queue is empty.
void MeetingEngine::end_input() {
  running = false;
  for (PieceQueue& queue : jobs_) queue.close();
}

// The wait applies to each worker in turn, so with 5 s and two stuck workers the call takes about
// 10 s. The list is swapped out first so that `pipe_lock_` is not held meanwhile.
void MeetingEngine::end_workers(double wait_s) {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(pipe_lock_);
    workers_closed_ = true;
    workers.swap(workers_);
  }
  for (Worker& worker : workers) {
    bool finished = false;
    {
      std::unique_lock lock(worker.signal->first);
      finished =
          worker.signal->second.wait_for(lock, std::chrono::duration<double>(wait_s), [&] { return *worker.done; });
    }
    if (finished) {
      worker.thread.join();
    } else {
      worker.thread.detach();
    }
  }
}

void MeetingEngine::worker_loop(std::size_t source) {
  const std::string& role = roles[source];
  PieceQueue& queue = jobs_[source];
  // Audio whose request failed: it goes out again in front of the next piece, never thrown away.
  std::optional<Piece> carry;
  while (running.load() || !queue.empty()) {
    std::optional<Piece> piece = queue.pop_wait(QUEUE_WAIT_S);
    if (!piece) continue;
    Piece request{{}, piece->rate, piece->time};
    std::size_t carried = 0;
    if (carry) {
      if (carry->rate != piece->rate) {
        // The output device changed its rate meanwhile; the carry is kept at the new rate
        // rather than left behind.
        const PcmBuffer resampled = _resample(carry->samples, carry->rate, piece->rate);
        const auto samples = resampled.pcm().samples;
        carry->samples = std::vector<std::int16_t>(samples.begin(), samples.end());
        carry->rate = piece->rate;
      }
      request.samples = std::move(carry->samples);
      // The merged request takes the time of its oldest audio, so the text is stamped when the
      // failed speech was cut, not when the retry went out.
      request.time = carry->time;
      carried = request.samples.size();
      carry.reset();
    }
    // Kept for the gap note below, which must point at the new audio and not at the carried part
    // in front of it.
    const double first_new_time = piece->time;
    request.samples.insert(request.samples.end(), piece->samples.begin(), piece->samples.end());
    piece.reset();
    // Under congestion, queued pieces go out together rather than as many small requests.
    while (seconds_of(request.samples.size(), request.rate) < MeetingSession::BATCH_MAX_SECONDS) {
      std::optional<Piece> next = queue.try_pop();
      if (!next) break;
      if (next->rate != request.rate) {
        queue.push(std::move(*next));
        break;
      }
      request.samples.insert(request.samples.end(), next->samples.begin(), next->samples.end());
    }
    try {
      const std::string text = collapse_char_runs(transcribe_piece(request.samples, request.rate));
      if (!text.empty()) emit_utterance(role, request.time, text);
    } catch (const std::exception& e) {
      say(std::string("[!] Транскрипція не вдалась (") + e.what() + ") — шматок «" + role + "» піде з наступним");
      // Keeps the carry from growing through a long outage. If the limit were 60 s, with 50 s
      // carried and 20 s new, the request is cut back to the 50 s and a note marks the place of
      // the new 20 s. With nothing carried, the request is kept whole whatever its length.
      if (carried > 0 && seconds_of(request.samples.size(), request.rate) > MeetingSession::CARRY_MAX_SECONDS) {
        request.samples.resize(carried);
        request.samples.shrink_to_fit();
        carry = std::move(request);
        emit_utterance(role, first_new_time, "[шматок не розпізнано: сервіс розпізнавання довго недоступний]", true);
      } else {
        carry = std::move(request);
      }
    }
  }
  // One last try once input has ended. If it fails too, the transcript gets a note with the
  // length: 640000 samples at 16000 Hz read as 40 s.
  if (!carry) return;
  try {
    const std::string text = collapse_char_runs(transcribe_piece(carry->samples, carry->rate));
    if (!text.empty()) emit_utterance(role, carry->time, text);
  } catch (const std::exception& e) {
    const long seconds = std::lround(seconds_of(carry->samples.size(), carry->rate));
    emit_utterance(role, carry->time, "[" + std::to_string(seconds) + " с не розпізнано: " + e.what() + "]", true);
  }
}

std::string MeetingEngine::transcribe_piece(const std::vector<std::int16_t>& samples, int rate) {
  const std::string wav = pcm_to_wav(samples, rate);
  TranscriptionForm form;
  form.model = settings.model;
  form.language = whisper_language();
  if (auto prompt = stt_prompt()) form.prompt = *prompt;
  for (int attempt = 1;; ++attempt) {
    try {
      return transcription_text(groq_transcribe(service_cfg_, api_key, wav, form, REQUEST_TIMEOUT_S));
    } catch (const HttpStatusError& e) {
      // Only the rate limit is retried here; other errors go at once to the worker, which carries
      // the audio over.
      if (e.status() != 429) throw;
      if (attempt == 1) {
        pause_(2);
        continue;
      }
      // The pause before giving up holds back this worker's next request, which would otherwise
      // run into the same limit.
      pause_(4);
      throw UserError("429 (ліміт запитів)");
    }
  }
}

std::string MeetingEngine::language() const {
  std::lock_guard lock(language_mutex_);
  return language_;
}

// Pieces pick up the change at their next request, since `transcribe_piece` asks for the language
// each time.
void MeetingEngine::set_language(const std::string& code) {
  std::lock_guard lock(language_mutex_);
  language_ = code;
}

// "multi" is turned into an empty string, which stands for automatic detection and also makes
// `stt_prompt` leave the vocabulary out.
std::string MeetingEngine::whisper_language() const {
  std::string lang = language();
  return lang == "multi" ? std::string() : lang;
}

std::optional<std::string> MeetingEngine::stt_prompt() const {
  // The recogniser continues the prompt in its style and language: a vocabulary sent under
  // automatic detection pulled a Ukrainian meeting into Czech.
  if (whisper_language().empty() || settings.vocabulary.empty()) return std::nullopt;
  return utf8_prefix(settings.vocabulary, VOCABULARY_MAX_CHARS);
}

std::string MeetingEngine::echo_filter(const std::string& text, double time) {
  if (gate.mode() != CrosstalkMode::smart) return text;
  std::vector<std::string> recent;
  {
    // Copies the matching lines and lets go of the lock, so the comparison below does not hold up
    // the thread adding system lines. There is no upper bound on the time: a system line stamped
    // later than the microphone's still counts.
    std::lock_guard lock(recent_mutex_);
    for (const auto& [said, at] : recent_system_) {
      if (at >= time - MeetingSession::ECHO_WINDOW_S) recent.push_back(said);
    }
  }
  std::vector<Words> candidates;
  candidates.reserve(recent.size());
  for (const std::string& said : recent) candidates.push_back(echo_words(said));
  return remove_echo(text, candidates, [this](const std::string& sentence) {
    say("[i] Луна відфільтрована: " + utf8_prefix(sentence, 60));
  });
}

// Service notes pass with `note` set: they are neither remembered as system speech nor run through
// the echo filter, which could otherwise match or remove them.
void MeetingEngine::emit_utterance(const std::string& role, double time, std::string text, bool note) {
  text = fold_line_breaks(text);
  if (text.empty()) return;
  if (!note && role == roles[SYSTEM]) {
    // The parameter `text` does not hide the namespace here, because a name before `::` is looked
    // up only among namespaces and types.
    std::string said = text::to_utf8(text::from_utf8(text).toLower().trimmed());
    std::lock_guard lock(recent_mutex_);
    recent_system_.emplace_back(std::move(said), time);
    while (recent_system_.size() > RECENT_SYSTEM_MAX) recent_system_.pop_front();
  } else if (!note && role == roles[MIC]) {
    text = echo_filter(text, time);
    // What the filter leaves may be a stray mark or letter. Under two characters, the line reaches
    // neither the window nor the file.
    if (text::code_point_count(text::from_utf8(text).trimmed()) < 2) return;
  }
  const std::string ts = time_stamp(time);
  // The window is told before `file_lock_` is taken, so a slow callback does not block the other
  // channel's writing. A line arriving after `close_file` is still shown but not written.
  call_line(role, time, text);
  std::lock_guard lock(file_lock_);
  if (!file_open_) return;
  try {
    append_to_transcript(transcript_path_, transcript_line(role, ts, text));
  } catch (const std::exception& e) {
    say(std::string("[!] Не записалось у файл: ") + e.what());
  }
}

void MeetingEngine::call_line(const std::string& role, double time, const std::string& text) {
  if (!on_line_) return;
  try {
    on_line_(role, time_stamp(time), text);
  } catch (...) {
    // The window's trouble must not cost the transcript its line or the worker its audio.
  }
}

// Goes to the window alone; the transcript file gets no such line.
void MeetingEngine::note_to_window(const std::string& text) { call_line("AI", clock_(), text); }

void MeetingEngine::status(const std::string& text) {
  if (!on_status_) return;
  try {
    on_status_(text);
  } catch (...) {
    // Same as a line: a status the window cannot take is lost, nothing else.
  }
}

void MeetingEngine::open_file(std::filesystem::path path) {
  std::lock_guard lock(file_lock_);
  transcript_path_ = std::move(path);
  file_open_ = true;
}

void MeetingEngine::close_file() {
  // Waits for an append in progress, so once this returns the engine no longer touches the file
  // unless `open_file` is called again.
  std::lock_guard lock(file_lock_);
  file_open_ = false;
}

}  // namespace dorlix
