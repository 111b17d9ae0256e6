#include "speech/transcribe.h"

#include "audio/split.h"
#include "audio/vad.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/threads.h"
#include "speech/cloud_url.h"
#include "speech/engines.h"
#include "speech/groq.h"
#include "speech/openai_stt.h"

#include <atomic>
#include <chrono>
#include <istream>
#include <iterator>
#include <thread>
#include <vector>

namespace dorlix {
namespace {

constexpr const char* QUOTA_DEFAULT = "Місячний ліміт вичерпано";
constexpr const char* QUOTA_UNREADABLE = "Місячний ліміт вичерпано — постав свій ключ або перейди на платний тариф";

}  // namespace

// The hosted service wraps its reason twice: {"detail": "{\"message\": \"...\"}"}.
std::string quota_message(const std::string& body) {
  Json outer = Json::parse(body, nullptr, false);
  if (outer.is_discarded() || !outer.is_object()) return QUOTA_UNREADABLE;
  std::string detail = "{}";
  if (auto it = outer.find("detail"); it != outer.end() && !it->is_null()) {
    if (!it->is_string()) return QUOTA_UNREADABLE;
    if (!it->get<std::string>().empty()) detail = it->get<std::string>();
  }
  Json inner = Json::parse(detail, nullptr, false);
  if (inner.is_discarded() || !inner.is_object()) return QUOTA_UNREADABLE;
  auto message = inner.find("message");
  if (message == inner.end() || message->is_null()) return QUOTA_DEFAULT;
  if (!message->is_string()) return QUOTA_UNREADABLE;
  return message->get<std::string>().empty() ? QUOTA_DEFAULT : message->get<std::string>();
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Characters as the user counts them, not bytes.
std::size_t utf8_length(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::string _stt_request(std::string_view wav, const Config& cfg, const std::string& key, double timeout_s,
                         const std::optional<std::string>& idempotency_key) {
  const std::string padded = _pad_short_wav(wav);
  const EngineRecord engine = get_engine(cfg);

  TranscriptionForm form;
  const std::string stt_model = cfg.get_string("stt_model", "whisper-large-v3");
  form.model = engine.id == "groq" && !stt_model.empty() ? stt_model : engine.model;
  const std::string lang = normalize_lang(cfg.get_string("language", ""));
  if (!lang.empty() && lang != "multi") {
    form.language = lang;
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
  HttpResponse response = post_transcription(url, key, padded, form, idem, timeout_s);
  if (response.status == 429 && engine.id == "dorlix") throw UserError(quota_message(response.body));
  raise_for_status(response);
  return transcription_text(transcription_json(response));
}

std::string transcribe(std::string_view wav, const Config& cfg, const std::string& key,
                       const std::optional<std::string>& idempotency_key, const RetryPause& pause) {
  const auto started = std::chrono::steady_clock::now();
  auto log = logger(LOG_API);

  TrimResult trimmed = _trim_silence_wav(wav, cfg);
  if (!trimmed.had_speech) {
    log->info("VAD: тиша, пропускаю STT");
    return {};
  }
  const std::vector<std::string> pieces = _split_wav_smart(trimmed.audio);
  const EngineRecord engine = get_engine(cfg);

  if (pieces.size() == 1) {
    log->debug("STT request engine={} model={} lang={}", engine.id, engine.model,
               quoted(cfg.get_string("language", "")));
    std::string text = _stt_request(pieces.front(), cfg, key, CHUNK_TIMEOUT, idempotency_key);
    log->info("STT ok ({}) {:.2f}s len={}", engine.id, seconds_since(started), utf8_length(text));
    return text;
  }

  const std::size_t count = pieces.size();
  log->info("довгий запис ({:.0f} КБ): ріжу на {} шматків, шлю по {} паралельно",
            static_cast<double>(trimmed.audio.size()) / 1024.0, count, CHUNK_PARALLEL_UPLOADS);

  std::vector<std::string> texts(count);
  std::vector<std::optional<std::string>> errors(count);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      std::optional<std::string> piece_key;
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
          pause(2.0 * attempt);
        }
      }
      if (!done) errors[i] = "шматок " + std::to_string(i + 1) + " не пройшов: " + last_error;
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t w = 0; w < std::min<std::size_t>(CHUNK_PARALLEL_UPLOADS, count); ++w) {
    pool.push_back(start_thread("stt-chunk-" + std::to_string(w + 1), worker));
  }
  for (auto& t : pool) t.join();

  for (const auto& error : errors) {
    if (error) throw UserError(*error);
  }
  std::string joined;
  for (const auto& text : texts) {
    if (text.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  joined = trim_copy(joined);
  log->info("STT ok (chunked) {:.2f}s len={} chunks={}", seconds_since(started), utf8_length(joined),
            count);
  return joined;
}

std::string transcribe(std::istream& wav, const Config& cfg, const std::string& key,
                       const std::optional<std::string>& idempotency_key, const RetryPause& pause) {
  const std::string bytes{std::istreambuf_iterator<char>(wav), std::istreambuf_iterator<char>()};
  return transcribe(std::string_view(bytes), cfg, key, idempotency_key, pause);
}

}  // namespace dorlix
