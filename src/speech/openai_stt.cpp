/*
 * Builds an OpenAI-style multipart upload of a WAV recording, posts it, and reads the JSON that
 * comes back. Both post_transcription overloads end in the WavParts one, which builds the form and
 * leaves the status for the caller to judge. The response then goes through transcription_json,
 * and the object it returns feeds transcription_text or transcription_segments.
 */
#include "speech/openai_stt.h"

#include "core/errors.h"

#include <cctype>

namespace dorlix {

std::string trim_copy(std::string_view s) {
  // std::isspace is undefined for most negative values, and a UTF-8 byte above 0x7F is negative
  // where char is signed, hence the cast.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

MultipartForm transcription_form(WavParts wav, const TranscriptionForm& form) {
  MultipartForm out;
  out.fields.emplace_back("model", form.model);
  out.fields.emplace_back("temperature", "0");
  // With an empty language the prompt is dropped too: language "" and prompt "Дарен" add neither
  // field.
  if (!form.language.empty()) {
    out.fields.emplace_back("language", form.language);
    if (!form.prompt.empty()) out.fields.emplace_back("prompt", form.prompt);
  }
  if (!form.response_format.empty()) out.fields.emplace_back("response_format", form.response_format);
  // The head is copied into the part, but the tail is only borrowed, so its bytes must stay alive
  // until the post returns.
  out.files.push_back({"file", "audio.wav", "audio/wav", std::string(wav.head), wav.tail});
  return out;
}

MultipartForm transcription_form(std::string_view wav, const TranscriptionForm& form) {
  return transcription_form(WavParts{{}, wav}, form);
}

HttpResponse post_transcription(const std::string& url, const std::string& key, WavParts wav,
                                const TranscriptionForm& form, const std::optional<std::string>& idempotency_key,
                                double timeout_s) {
  HttpHeaders headers{{"Authorization", "Bearer " + key}};
  if (idempotency_key && !idempotency_key->empty()) {
    headers.emplace_back("Idempotency-Key", utf8_prefix(*idempotency_key, IDEMPOTENCY_KEY_MAX));
  }
  return http_post_multipart(url, headers, transcription_form(wav, form), timeout_s);
}

HttpResponse post_transcription(const std::string& url, const std::string& key, std::string_view wav,
                                const TranscriptionForm& form, const std::optional<std::string>& idempotency_key,
                                double timeout_s) {
  return post_transcription(url, key, WavParts{{}, wav}, form, idempotency_key, timeout_s);
}

Json transcription_json(const HttpResponse& response) {
  // With exceptions turned off, bad JSON comes back as a discarded value, so one check covers both
  // it and valid JSON that is not an object.
  Json answer = Json::parse(response.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    throw NetworkError("сервіс розпізнавання повернув не JSON (HTTP " + std::to_string(response.status) + ")");
  }
  return answer;
}

std::string transcription_text(const Json& answer) {
  auto it = answer.find("text");
  // A null text counts as no text; a value of another type, such as a number, is an error.
  if (it == answer.end() || it->is_null()) return {};
  if (!it->is_string()) throw NetworkError("сервіс розпізнавання повернув `text` не рядком");
  return trim_copy(it->get<std::string>());
}

std::vector<TranscriptSegment> transcription_segments(const Json& answer) {
  std::vector<TranscriptSegment> out;
  auto it = answer.find("segments");
  if (it == answer.end() || !it->is_array()) return out;
  for (const Json& seg : *it) {
    if (!seg.is_object()) continue;
    // A segment without its times still carries recognised text: it counts from 0.
    const auto time = [&](const char* name) {
      auto it = seg.find(name);
      return it != seg.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    auto text = seg.find("text");
    out.push_back({time("start"), time("end"),
                   text != seg.end() && text->is_string() ? text->get<std::string>() : std::string()});
  }
  return out;
}

}  // namespace dorlix

namespace dorlix {
std::string utf8_prefix(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes look like 10xxxxxx and are not counted. With "їа" (D1 97 D0 B0) and
    // max_chars 1, the cut comes at i = 2, where the second character starts, and keeps D1 97.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {  // a character starts here
      if (chars == max_chars) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}
}  // namespace dorlix
