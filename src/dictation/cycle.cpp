/*
 * Takes a dictation from the microphone to the focused window. _record_cycle holds _recorder_busy
 * just for the capture, checks what came back and moves it to a "transcribe" thread, so a new
 * recording can start while the last one is still being recognised. That thread stores the audio
 * as a pending record, has it transcribed, tidies the text, puts it on the clipboard and, if the
 * settings say so, pastes and submits it. The record then gets its outcome: ok, empty or failed.
 * run_tracked counts the threads it starts, and wait_idle blocks until that count is zero.
 */
#include "dictation/cycle.h"

#include "audio/pcm.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/threads.h"
#include "dictation/auto_retry.h"
#include "history/dictation_store.h"
#include "speech/openai_stt.h"
#include "speech/transcribe.h"
#include "text/cleanup.h"
#include "text/polish.h"
#include "text/send_command.h"

#include <QList>
#include <QString>

#include <chrono>
#include <ctime>
#include <sys/time.h>
#include <thread>

namespace dorlix {
namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
  return buffer;
}

bool tracing() { return logger(LOG_REC)->should_log(spdlog::level::debug); }

// The release as the keyboard saw it and took it after the grace, when it is the one that ended
// this capture and not an older one.
void trace_release(const RecordingFlags& flags, StepTrace::Clock::time_point started) {
  // The flags hold raw clock ticks in atomics; this turns them back into time points that can be
  // compared with the start.
  auto at = [](const std::atomic<StepTrace::Clock::rep>& ticks) {
    return StepTrace::Clock::time_point(StepTrace::Clock::duration(ticks.load()));
  };
  if (at(flags._release_seen) > started) trace_step("released", at(flags._release_seen));
  if (at(flags._release_taken) > started) trace_step("grace", at(flags._release_taken));
  trace_step("woke");
}

// Writes the trace when the dictation is over, however it ended.
struct TraceLine {
  // Null when this dictation is not traced. What it points to must outlive this object, because
  // the destructor reads it.
  StepTrace* trace;
  ~TraceLine() {
    if (trace && !trace->empty()) logger(LOG_REC)->debug(trace->line());
  }
};

// Counts characters, not bytes: "Привіт" is 12 bytes in UTF-8 but 6 code points.
qsizetype code_points(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4().size();
}

}  // namespace

// One line for the status display. A text of exactly 60 code points is shown whole; one of 61 is
// cut and ends in three dots. Swapping newlines byte by byte cannot damage a character, since
// UTF-8 never uses that byte inside a longer sequence.
std::string dictation_preview(const std::string& text) {
  std::string flat = text;
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  if (code_points(flat) > 60) return utf8_prefix(flat, 57) + "...";
  return flat;
}

// Local time down to the millisecond, as in "2025-03-01_14-05-09_123". Every field is zero-padded
// (7000 µs gives "_007"), so names sort as their times while the local clock runs forward. Two
// calls within one millisecond get the same name.
std::string file_stamp_now() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm local{};
  ::localtime_r(&tv.tv_sec, &local);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d_%H-%M-%S", &local);
  char ms[8];
  std::snprintf(ms, sizeof(ms), "_%03d", static_cast<int>(tv.tv_usec / 1000));
  return std::string(buffer) + ms;
}

DictationCycle::DictationCycle(Config& cfg, CaptureDevice& mic, DictationStore& store, RecordingFlags& flags,
                               StatusDisplay* status, DictationEffects effects, std::string api_key,
                               std::string groq_key)
    : cfg_(cfg),
      mic_(mic),
      store_(store),
      flags_(flags),
      status_(status),
      fx_(std::move(effects)),
      api_key_(std::move(api_key)),
      groq_key_(std::move(groq_key)) {}

void DictationCycle::status(const std::string& kind, const std::string& text, int auto_hide_ms) {
  if (status_) status_->set_status(kind, text, auto_hide_ms);
}

void DictationCycle::hide() {
  if (status_) status_->hide_status();
}

void DictationCycle::tone(int hz, int ms) {
  if (fx_.beep) fx_.beep(hz, ms);
}

// A missing set_clipboard effect counts as a failure too. On false the caller must not paste.
bool DictationCycle::_put_on_clipboard(const std::string& text) {
  if (fx_.set_clipboard && fx_.set_clipboard(text)) return true;
  logger(LOG_REC)->error("clipboard write failed: text kept in history only");
  console_line("[!] Буфер обміну не відповів — текст збережено в історії.");
  status("error", "Буфер недоступний — текст в історії", 3000);
  return false;
}

void DictationCycle::_record_cycle() {
  auto log = logger(LOG_REC);
  // A second call during a capture gives up at once instead of queueing, so no recording starts
  // late, after its key press is over.
  std::unique_lock busy(_recorder_busy, std::try_to_lock);
  if (!busy.owns_lock()) {
    log->warn("acquire failed — попередній мікрофон ще активний");
    return;
  }
  busy_ = true;
  // Stays empty if the capture throws; the state below is still reset before that is checked.
  std::optional<CaptureResult> captured;
  try {
    captured = _capture_phase();
  } catch (const std::exception& e) {
    log->error("capture phase crashed: {}", e.what());
    status("error", "Помилка запису (див. dorlix.log)", 3000);
    tone(300, 350);
    // _capture_phase clears this only after its wait, so an exception before that, from
    // mic_.start() for one, would leave the mode on.
    flags_._lock_mode = false;
    try {
      // Has its own try: an exception from here would skip the resets below and leave busy_ set.
      mic_.abort_and_close();
    } catch (const std::exception& cleanup_error) {
      log->error("recorder cleanup failed: {}", cleanup_error.what());
    }
  }
  // Cleared while the lock is still ours: a recording started right after must keep its own
  // start time, or it could neither arm a short tap nor be freed by the watchdog.
  flags_.recording_ended();
  busy_ = false;
  busy.unlock();
  if (!captured) return;

  // Read and cleared in one step, so the cancel drops this capture and not the next one as well.
  if (flags_._cancelled.exchange(false)) {
    log->info("запис скасовано користувачем — нічого не відправляю");
    console_line("[×] Скасовано.");
    return;
  }
  if (captured->duration_s < cfg_.get_number("min_seconds", 0.4)) {
    console_line("[-] Закоротко, ігнорую (випадкове натискання).");
    hide();
    return;
  }
  // A quarter of a second at two bytes a sample: 8000 bytes at 16000 Hz. The duration check cannot
  // catch this case, because it measures time passed and not sound received.
  const double min_bytes = mic_.sample_rate() * 2 * 0.25;
  if (static_cast<double>(captured->pcm.size()) < min_bytes) {
    char message[256];
    std::snprintf(message, sizeof(message),
                  "мікрофон віддав лише %zu байт PCM за %.1fс — пропускаю (пристрій не встиг стартувати?)",
                  captured->pcm.size(), captured->duration_s);
    log->warn(message);
    status("error", "Мікрофон не дав звуку — спробуй ще раз", 2000);
    tone(300, 200);
    return;
  }
  if (!captured->trace.empty()) captured->trace.mark("checked");
  // The lambda owns the capture, and the trace pointer leads into that same object, so both last
  // until the work returns.
  run_tracked("transcribe", [this, result = std::move(*captured)]() mutable {
    _transcribe_phase(result.pcm, result.duration_s, result.hands_free, result.trace.empty() ? nullptr : &result.trace);
  });
}

void DictationCycle::run_tracked(const char* thread_name, std::function<void()> work) {
  {
    std::lock_guard lock(running_mutex_);
    // Raised by the caller before the thread exists, so a wait_idle right after this call cannot
    // miss it. Work that starts more tracked work, as the history trim is started, takes the count
    // from 1 to 2 before its own share is dropped.
    ++running_;
  }
  auto body = [this, work = std::move(work)] {
    struct Done {
      DictationCycle* self;
      ~Done() {
        // Notified under the lock: once wait_idle sees zero its owner may destroy the cycle,
        // and nothing of it may be touched after that.
        std::lock_guard lock(self->running_mutex_);
        --self->running_;
        self->running_cv_.notify_all();
      }
    } done{this};
    work();
  };
  if (thread_name) {
    start_background(thread_name, std::move(body));
  } else {
    std::thread(std::move(body)).detach();
  }
}

// Blocks until the key is released or max_seconds pass; reaching the limit keeps the sound
// recorded so far. Exceptions go to _record_cycle, which closes the microphone.
CaptureResult DictationCycle::_capture_phase() {
  CaptureResult result;
  // Read now because the flag is cleared further down, before the result is returned.
  result.hands_free = flags_._lock_mode;
  console_line("\n[REC] Запис... (відпусти клавішу щоб зупинити)");
  status("recording", result.hands_free ? "🔒 Запис (lock) — клікни Alt щоб зупинити" : "● Запис...");
  tone(880, 120);
  // Taken after the tone and before the microphone opens: duration_s leaves out the tone but
  // includes the opening. trace_release also uses it to tell this release from an older one.
  const auto started = std::chrono::steady_clock::now();

  std::optional<std::filesystem::path> journal;
  if (result.hands_free && cfg_.get_bool("recover_interrupted", true)) {
    journal = store_.audio_dir() / (file_stamp_now() + ".pcm.part");
  }
  auto release = flags_.release_event();
  if (!release) release = flags_.new_release_event();
  mic_.start(journal);

  const double max_s = cfg_.get_number("max_seconds", 300);
  const bool released = release->wait_for(max_s);
  // Without debug logging the trace stays empty, and _record_cycle then passes a null trace on.
  const TraceScope trace_scope(tracing() ? &result.trace : nullptr);
  trace_release(flags_, started);
  if (!released) console_line("[!] Досягнуто ліміт тривалості, зупиняю.");
  flags_._lock_mode = false;

  if (QString::fromStdString(cfg_.get_string("hotkey")).toLower().contains("win") && fx_.tap_ctrl) fx_.tap_ctrl();
  result.pcm = mic_.stop();
  trace_step("stopped");
  // Comes after stop(), when the samples are in result.pcm and the journal is no longer their only
  // copy.
  mic_.discard_journal();
  trace_step("journal");
  result.duration_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  tone(660, 100);
  trace_step("tone");
  return result;
}

void DictationCycle::_transcribe_phase(const std::string& pcm, double duration_s, bool /*hands_free*/,
                                       StepTrace* trace) {
  auto log = logger(LOG_REC);
  const TraceScope trace_scope(trace);
  // Declared after trace_scope and so destroyed before it, on every return below.
  const TraceLine trace_line{trace};
  trace_step("thread");
  const std::string wav = mic_.to_wav(pcm);
  trace_step("wav");
  // Stored before the request, so the audio is in the history whatever the service answers.
  // Without an id the dictation goes on and just skips the history updates.
  const std::optional<std::string> id = store_.add_pending(wav, duration_s);
  trace_step("stored");

  console_line("[...] Розпізнаю " + fixed(duration_s, 1) + " c аудіо...");
  const double t0 = now_s();
  status("transcribing", "… Розпізнаю " + fixed(duration_s, 1) + " с...");

  // Progress every half second until the request returns, even under a newer recording.
  Event ticker_stop;
  // The thread uses this function's locals by reference, so it must be joined before the function
  // is left. That is why the try below catches everything and keeps it for later.
  std::thread ticker = start_thread("stt-ticker", [&] {
    while (!ticker_stop.wait_for(0.5)) {
      status("transcribing", "… Розпізнаю " + fixed(duration_s, 0) + "с аудіо — " + fixed(now_s() - t0, 0) + "с");
    }
  });
  trace_step("ticker");
  std::string text;
  std::exception_ptr failure;
  try {
    // The samples go up from where they lie; the WAV above is only for the history.
    const PcmBuffer audio = PcmBuffer::from_bytes(pcm, mic_.sample_rate());
    text = transcribe(audio.pcm(), cfg_, api_key_, id);
  } catch (...) {
    failure = std::current_exception();
  }
  trace_step("transcribed");
  ticker_stop.set();
  // Joined before any outcome is shown; a late tick could otherwise overwrite the error or the
  // result with "transcribing".
  ticker.join();
  trace_step("ticker_joined");

  if (failure) {
    tone(300, 350);
    std::string message;
    // Rethrown to choose the message by type. The std::exception handler has to stay last, as it
    // would also take the two types above it.
    try {
      std::rethrow_exception(failure);
    } catch (const HttpStatusError& e) {
      message = e.what();
      logger(LOG_API)->error("Groq API error: {} body={}", e.what(), utf8_prefix(e.body(), 300));
      status("error", "Помилка API: " + (e.status() > 0 ? std::to_string(e.status()) : std::string("?")), 3000);
    } catch (const NetworkError& e) {
      message = e.what();
      log->error("network error: {}", e.what());
      status("error", "Немає інтернету або Groq не відповідає", 3000);
    } catch (const std::exception& e) {
      message = e.what();
      log->error("transcribe phase crashed: {}", e.what());
      status("error", "Внутрішня помилка (див. dorlix.log)", 3000);
    }
    // A retry works from the stored audio, so it needs an id. With one, a 503 or a time-out
    // qualifies and a 401 does not.
    const bool later = id && worth_retrying_later(failure);
    // Must come before retry_later: AutoRetry::try_record reads the record afresh and gives up on
    // one that is not "failed".
    if (id) store_.update(*id, failed_fields(message, later));
    if (later && fx_.retry_later) fx_.retry_later(*id);
    return;
  }

  if (text.empty()) {
    console_line("[-] Тиша або нічого не розпізнано.");
    status("error", "Тиша", 1500);
    tone(300, 200);
    if (id) store_.update(*id, Json{{"status", "empty"}, {"error", "silence"}});
    return;
  }

  text = polish_text(text, cfg_, cfg_.get_string("language"));
  // Cut out before the cleanup, so the command is no longer in the text that step gets; voice_send
  // remembers it for the submit.
  const SendCommandResult sent = detect_send_command(text, cfg_);
  text = sent.text;
  const bool voice_send = sent.send;
  if (cfg_.get_bool("cleanup", false)) {
    status("transcribing", "… Чищу текст...");
    try {
      // If this throws, the assignment never happens and text keeps its polished form, with the
      // send command already removed.
      text = cleanup_text(text, cfg_, groq_key_);
    } catch (const std::exception& e) {
      console_line(std::string("[!] Cleanup не вдався (") + e.what() + "), беру сирий транскрипт.");
    }
  }
  if (cfg_.get_bool("append_trailing_space", false)) text += " ";
  trace_step("text");

  const bool on_clipboard = _put_on_clipboard(text);
  trace_step("clipboard");
  // The history, the usage count and the trim come after the paste: they write files, and the
  // text is safe on the clipboard meanwhile.
  auto record_ok = [&] {
    if (id) store_.update(*id, Json{{"status", "ok"}, {"text", text}});
    if (cfg_.get_string("engine") == "groq" && fx_.add_usage) fx_.add_usage(duration_s);
    // The history trim thread is unnamed: nothing waits for it and it never talks to the user.
    run_tracked(nullptr, [this] {
      // An exception leaving a plain detached thread would end the whole program.
      try {
        store_.cleanup_old();
      } catch (const std::exception& e) {
        logger(LOG_REC)->warn("cleanup_old failed: {}", e.what());
      }
    });
    trace_step("recorded");
  };
  // Ctrl+V now would paste whatever the clipboard held before, and a submit could send it.
  if (!on_clipboard) {
    record_ok();
    tone(300, 350);
    return;
  }

  console_line("[OK] У буфері за " + fixed(now_s() - t0, 1) + " c:");
  console_line("     " + text);
  tone(1047, 80);
  tone(1319, 80);
  trace_step("tones");

  const std::string preview = dictation_preview(text);
  const bool submit = cfg_.get_bool("auto_submit", false) || voice_send;
  auto pause = [&](const char* key) {
    const auto ms = static_cast<int>(cfg_.get_int(key, 120));
    if (fx_.sleep_ms) {
      fx_.sleep_ms(ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  };
  // Submitting depends on the paste: with auto_paste off, neither auto_submit nor a spoken command
  // sends anything.
  if (cfg_.get_bool("auto_paste", true)) {
    pause("paste_delay_ms");
    trace_step("paste_delay");
    if (fx_.send_paste) fx_.send_paste();
    trace_step("pasted");
    // Runs between paste and submit, so the time these writes take adds to paste_delay_after_ms.
    record_ok();
    if (submit) {
      pause("paste_delay_after_ms");
      if (fx_.send_submit) fx_.send_submit();
      status("done", std::string(voice_send ? "🚀" : "✓") + " Відправлено: " + preview, 2000);
    } else {
      status("done", "✓ Вставлено: " + preview, 2000);
    }
  } else {
    record_ok();
    status("done", "✓ У буфері: " + preview, 2000);
  }
}

// Covers work given to run_tracked, not a capture still in progress. Calling it from tracked work
// would wait for itself for ever.
void DictationCycle::wait_idle() {
  std::unique_lock lock(running_mutex_);
  running_cv_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace dorlix
