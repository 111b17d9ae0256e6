#pragma once

#include "audio/pcm.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace dorlix {

class Config;

inline constexpr int CHUNK_PARALLEL_UPLOADS = 3;
inline constexpr double CHUNK_TIMEOUT = 120;  // seconds, every transcription request
inline constexpr int CHUNK_ATTEMPTS = 3;
inline constexpr std::size_t VOCABULARY_MAX_CHARS = 600;

// The user's message in a hosted-service 429 body, {"detail": "{\"message\": …}"}; a fixed text
// when there is none or the body cannot be read that way. Never throws.
std::string quota_message(const std::string& body);

// Waits between attempts of a piece; tests pass one that only records the pause.
using RetryPause = std::function<void(double seconds)>;
void sleep_seconds(double seconds);

// One upload to the active engine: padded when under 1 s, model, language and vocabulary per
// the settings. Throws HttpStatusError, NetworkError (also for a body that is not JSON), or
// UserError (the hosted service's monthly limit, a hosted base that is not https).
// The samples go up behind a WAV header without being copied.
std::string _stt_request(Pcm pcm, const Config& cfg, const std::string& key, double timeout_s = CHUNK_TIMEOUT,
                         const std::optional<std::string>& idempotency_key = std::nullopt);
// The same for a WAV file; audio other than mono 16-bit goes up as it came.
std::string _stt_request(std::string_view wav, const Config& cfg, const std::string& key,
                         double timeout_s = CHUNK_TIMEOUT,
                         const std::optional<std::string>& idempotency_key = std::nullopt);

// The text of a whole dictation; empty when it holds no speech, and then nothing is sent.
// A recording over 75 s goes up in pieces, three at a time, three attempts each (2, 4, 6 s
// apart); a piece that fails them all fails the call with "шматок N не пройшов: …" once every
// piece handed out has finished. Callers pass the dictation id as the idempotency key.
// The samples are trimmed, split and sent from where they lie: only the pauses cut out of a
// recording, or the silence added to a short one, take memory of their own.
std::string transcribe(Pcm pcm, const Config& cfg, const std::string& key,
                       const std::optional<std::string>& idempotency_key = std::nullopt,
                       const RetryPause& pause = sleep_seconds);
// The same for a WAV file, read once. Throws WavError when the bytes are not a WAV; audio other
// than mono 16-bit is neither trimmed nor split and goes up as it came.
std::string transcribe(std::string_view wav, const Config& cfg, const std::string& key,
                       const std::optional<std::string>& idempotency_key = std::nullopt,
                       const RetryPause& pause = sleep_seconds);
std::string transcribe(std::istream& wav, const Config& cfg, const std::string& key,
                       const std::optional<std::string>& idempotency_key = std::nullopt,
                       const RetryPause& pause = sleep_seconds);

}  // namespace dorlix
