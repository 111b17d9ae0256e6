/*
 * Turns a recording into text by uploading it to the configured speech engine over HTTP. PCM audio
 * is first trimmed of silence and split; a single piece goes up in one request, while several go
 * up on parallel threads, with retries, and their texts are joined in order. WAV input, from
 * memory or a stream, is decoded and takes the same path when it yields 16-bit mono samples, and
 * otherwise goes up whole. These paths meet in one send step that picks model, language and
 * address, checks the address before the key is used, and turns a failed answer into an exception.
 */
#include "speech/transcribe.h"

#include "audio/split.h"
#include "audio/vad.h"
#include "audio/wav.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/step_trace.h"
#include "core/threads.h"
#include "speech/cloud_url.h"
#include "speech/engines.h"
#include "speech/groq.h"
#include "speech/openai_stt.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <istream>
#include <iterator>
#include <thread>
#include <vector>

namespace dorlix {
namespace {

// Used when the answer could be read but carries no message, while the next text covers an answer
// of unexpected shape. A body of {} gives this one; an HTML page gives the other.
constexpr const char* QUOTA_DEFAULT = "Місячний ліміт вичерпано";
constexpr const char* QUOTA_UNREADABLE = "Місячний ліміт вичерпано — постав свій ключ або перейди на платний тариф";

}  // namespace

// The hosted service wraps its reason twice: {"detail": "{\"message\": \"...\"}"}.
std::string quota_message(const std::string& body) {
  // With exceptions switched off, malformed text comes back as a discarded value, so a broken
  // error body still ends in a readable quota message.
  Json outer = Json::parse(body, nullptr, false);
  if (outer.is_discarded() || !outer.is_object()) return QUOTA_UNREADABLE;
  std::string detail = "{}";  // only a missing detail stands for an empty object
  if (auto it = outer.find("detail"); it != outer.end()) {
    if (!it->is_string()) return QUOTA_UNREADABLE;
    detail = it->get<std::string>();
  }
  Json inner = Json::parse(detail, nullptr, false);
  if (inner.is_discarded() || !inner.is_object()) return QUOTA_UNREADABLE;
  auto message = inner.find("message");
  if (message == inner.end() || message->is_null()) return QUOTA_DEFAULT;
  if (!message->is_string()) return QUOTA_UNREADABLE;
  return message->get<std::string>().empty() ? QUOTA_DEFAULT : message->get<std::string>();
}

namespace {

// Measured on the steady clock, so a change of the system time cannot distort the duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Characters as the user counts them, not bytes.
std::size_t utf8_length(const std::string& s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "ї", 0xD1 counts and
  // 0x97 does not, which gives 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

namespace {

// One upload of the file given in parts to the active engine.
std::string send_request(WavParts wav, const Config& cfg, const std::string& key, double timeout_s,
                         const std::optional<std::string>& idempotency_key) {
  const EngineRecord engine = get_engine(cfg);

  TranscriptionForm form;
  const std::string stt_model = cfg.get_string("stt_model", "whisper-large-v3");
  // The stt_model setting applies to groq alone; with another engine, or when the setting is
  // blank, the engine's own model is used.
  form.model = engine.id == "groq" && !stt_model.empty() ? stt_model : engine.model;
  const std::string lang = normalize_lang(cfg.get_string("language", ""));
  // With no language or "multi", neither language nor vocabulary is sent, since the form carries a
  // prompt only alongside a language.
  if (!lang.empty() && lang != "multi") {
    form.language = lang;
    // Trimmed before it is cut, so that leading blanks do not use up the character limit.
    form.prompt = utf8_prefix(trim_copy(cfg.get_string("vocabulary", "")), VOCABULARY_MAX_CHARS);
  }

  std::string url;
  if (engine.id == "dorlix") {
    const std::string base = cloud_base_url(cfg);
    require_secret_safe_base(base);
    url = base + "/api/stt";
  } else {
    if (engine.id == "groq") reject_hosted_token(key);
    url = engine.stt_url;
    // The key must not travel in the clear to some other machine.
    require_secret_safe_base(url);
  }

  const std::optional<std::string> idem = engine.supports_idempotency ? idempotency_key : std::nullopt;
  HttpResponse response = post_transcription(url, key, wav, form, idem, timeout_s);
  // Must come before raise_for_status, which would turn this 429 into a plain HttpStatusError. A
  // 429 from another engine does take that route.
  if (response.status == 429 && engine.id == "dorlix") throw UserError(quota_message(response.body));
  raise_for_status(response);
  return transcription_text(transcription_json(response));
}

// A recording that goes up in one request, with the log lines around it.
std::string transcribe_whole(const std::function<std::string()>& request, const Config& cfg,
                             std::chrono::steady_clock::time_point started) {
  auto log = logger(LOG_API);
  const EngineRecord engine = get_engine(cfg);
  log->debug("STT request engine={} model={} lang={}", engine.id, engine.model, quoted(cfg.get_string("language", "")));
  std::string text = request();
  // Reached only when the request did not throw; a failure passes to the caller without this line.
  // The time runs from the caller's start, so it can include trimming as well as the upload.
  log->info("STT ok ({}) {:.2f}s len={}", engine.id, seconds_since(started), utf8_length(text));
  return text;
}

// Samples go up behind a header made for them; the header is the only WAV ever built.
std::string send_samples(Pcm upload, const Config& cfg, const std::string& key, double timeout_s,
                         const std::optional<std::string>& idempotency_key) {
  const std::string header = wav_header(upload.bytes().size(), upload.rate);
  // WavParts only views its bytes, so the header has to stay a named local until the request
  // returns.
  return send_request(WavParts{header, upload.bytes()}, cfg, key, timeout_s, idempotency_key);
}

}  // namespace

std::string _stt_request(Pcm pcm, const Config& cfg, const std::string& key, double timeout_s,
                         const std::optional<std::string>& idempotency_key) {
  // The padded buffer is a temporary that lives until the end of this statement, so its samples
  // outlast the upload.
  return send_samples(_pad_short_pcm(pcm).pcm(), cfg, key, timeout_s, idempotency_key);
}

std::string _stt_request(std::string_view wav, const Config& cfg, const std::string& key, double timeout_s,
                         const std::optional<std::string>& idempotency_key) {
  std::optional<PcmBuffer> samples;
  try {
    samples = mono16_samples(parse_wav(wav));
  } catch (const WavError&) {
    // Sent as it is: the service may still make something of it.
  }
  if (samples) {
    const PcmBuffer padded = _pad_short_pcm(samples->pcm());
    // A buffer that owns its bytes means padding produced new samples, which need a new header.
    // Otherwise the original file is sent below.
    if (padded.owns()) return send_samples(padded.pcm(), cfg, key, timeout_s, idempotency_key);
  }
  // Nothing to add: the file goes up byte for byte as it came.
  return send_request(WavParts{{}, wav}, cfg, key, timeout_s, idempotency_key);
}

std::string transcribe(Pcm pcm, const Config& cfg, const std::string& key,
                       const std::optional<std::string>& idempotency_key, const RetryPause& pause) {
  const auto started = std::chrono::steady_clock::now();
  auto log = logger(LOG_API);

  // Has to outlive the pieces cut from its audio; it does, as the workers are joined before this
  // function returns.
  const TrimmedPcm trimmed = _trim_silence_pcm(pcm, cfg);
  trace_step("trimmed");
  if (!trimmed.had_speech) {
    log->info("VAD: тиша, пропускаю STT");
    return {};
  }
  const std::vector<Pcm> pieces = _split_pcm_smart(trimmed.audio.pcm());

  if (pieces.size() == 1) {
    // Sent once, with the caller's idempotency key unchanged; an exception goes straight to the
    // caller.
    return transcribe_whole([&] { return _stt_request(pieces.front(), cfg, key, CHUNK_TIMEOUT, idempotency_key); }, cfg,
                            started);
  }

  const std::size_t count = pieces.size();
  const double wav_bytes = static_cast<double>(WAV_HEADER_BYTES + trimmed.audio.pcm().bytes().size());
  log->info("довгий запис ({:.0f} КБ): ріжу на {} шматків, шлю по {} паралельно", wav_bytes / 1024.0, count,
            CHUNK_PARALLEL_UPLOADS);

  std::vector<std::string> texts(count);
  std::vector<std::optional<std::string>> errors(count);
  // Hands each index to one worker, so texts[i] and errors[i] have a single writer and need no
  // lock. Both vectors get their full size beforehand and are not resized while threads run.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      std::optional<std::string> piece_key;
      // Pieces need distinct keys, or a service could take the second for a repeat of the first:
      // "abc" becomes "abc-0", "abc-1". The key stays the same over the attempts for one piece.
      if (idempotency_key) piece_key = *idempotency_key + "-" + std::to_string(i);
      std::string last_error;
      bool done = false;
      for (int attempt = 1; attempt <= CHUNK_ATTEMPTS && !done; ++attempt) {
        try {
          texts[i] = _stt_request(pieces[i], cfg, key, CHUNK_TIMEOUT, piece_key);
          log->debug("шматок {}/{} ok ({} симв.)", i + 1, count, utf8_length(texts[i]));
          done = true;
        } catch (const std::exception& e) {
          last_error = e.what();
          log->warn("шматок {} спроба {} впала: {}", i + 1, attempt, last_error);
          // The wait grows with the attempt: 2.0 after the first failure, 4.0 after the second.
          pause(2.0 * attempt);
        }
      }
      if (!done) errors[i] = "шматок " + std::to_string(i + 1) + " не пройшов: " + last_error;
    }
  };
  std::vector<std::thread> pool;
  // Starts no more threads than there are pieces: with two pieces, at most two.
  for (std::size_t w = 0; w < std::min<std::size_t>(CHUNK_PARALLEL_UPLOADS, count); ++w) {
    pool.push_back(start_thread("stt-chunk-" + std::to_string(w + 1), worker));
  }
  for (auto& t : pool) t.join();

  // One lost piece fails the whole recording, so a text with a gap is not returned. The error
  // reported is that of the earliest piece, not the first to fail in time.
  for (const auto& error : errors) {
    if (error) throw UserError(*error);
  }
  std::string joined;
  for (const auto& text : texts) {
    // Silent pieces add no extra space: "a", "" and "b" give "a b".
    if (text.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  joined = trim_copy(joined);
  log->info("STT ok (chunked) {:.2f}s len={} chunks={}", seconds_since(started), utf8_length(joined), count);
  return joined;
}

std::string transcribe(std::string_view wav, const Config& cfg, const std::string& key,
                       const std::optional<std::string>& idempotency_key, const RetryPause& pause) {
  // A WavError from parsing is not caught here and reaches the caller; only a file that parses but
  // yields no such samples goes on to the whole upload below.
  const std::optional<PcmBuffer> samples = mono16_samples(parse_wav(wav));
  if (samples) return transcribe(samples->pcm(), cfg, key, idempotency_key, pause);
  // Audio we do not expect is neither trimmed nor split: the service still gets a chance at it.
  const auto started = std::chrono::steady_clock::now();
  return transcribe_whole([&] { return _stt_request(wav, cfg, key, CHUNK_TIMEOUT, idempotency_key); }, cfg, started);
}

std::string transcribe(std::istream& wav, const Config& cfg, const std::string& key,
                       const std::optional<std::string>& idempotency_key, const RetryPause& pause) {
  // Read to the end first, because the call below works on a view of these bytes.
  const std::string bytes{std::istreambuf_iterator<char>(wav), std::istreambuf_iterator<char>()};
  return transcribe(std::string_view(bytes), cfg, key, idempotency_key, pause);
}

}  // namespace dorlix
