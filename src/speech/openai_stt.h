#pragma once

#include "core/json.h"
#include "speech/http_client.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

// The fields of an OpenAI-compatible transcription upload (Groq, Aqua Voice, the hosted proxy).
struct TranscriptionForm {
  std::string model;
  std::string language;         // empty: not sent (automatic detection)
  std::string prompt;           // sent only together with `language`
  std::string response_format;  // empty: not sent; "verbose_json" for time stamps
};

struct TranscriptSegment {
  double start = 0;  // seconds from the start of the uploaded file
  double end = 0;
  std::string text;
};

inline constexpr std::size_t IDEMPOTENCY_KEY_MAX = 255;

// A WAV file to upload as two stretches of bytes sent one after the other: a small `head` (the
// header), copied, and the `tail` (the samples, or a whole file), sent from where it lies.
struct WavParts {
  std::string_view head;
  std::string_view tail;
};

// The multipart body: file part "file" ("audio.wav", "audio/wav") and the text fields, with
// `temperature` always "0". The form borrows the file's bytes.
MultipartForm transcription_form(WavParts wav, const TranscriptionForm& form);
MultipartForm transcription_form(std::string_view wav, const TranscriptionForm& form);

// POSTs the upload with "Authorization: Bearer <key>" and, when given, "Idempotency-Key" cut to
// 255 characters. Returns the response whatever its status.
HttpResponse post_transcription(const std::string& url, const std::string& key, WavParts wav,
                                const TranscriptionForm& form, const std::optional<std::string>& idempotency_key,
                                double timeout_s);
HttpResponse post_transcription(const std::string& url, const std::string& key, std::string_view wav,
                                const TranscriptionForm& form, const std::optional<std::string>& idempotency_key,
                                double timeout_s);

// The answer as a JSON object; NetworkError when the body is something else, like a proxy's
// HTML page, which callers treat as a service that did not really answer.
Json transcription_json(const HttpResponse& response);
// `text`, trimmed; empty when absent.
std::string transcription_text(const Json& answer);
// `segments` of a "verbose_json" answer; a start or end that is not a number counts as 0, and
// elements that are not objects are skipped.
std::vector<TranscriptSegment> transcription_segments(const Json& answer);

std::string trim_copy(std::string_view s);

}  // namespace dorlix

namespace dorlix {
// The first `max_chars` characters (code points) of UTF-8 text, never splitting a character.
std::string utf8_prefix(std::string_view s, std::size_t max_chars);
}  // namespace dorlix
