/*
 * Uploads a recording for transcription with speakers told apart and turns the answer into a list
 * of timed words. The two public overloads differ in where the audio comes from, memory or disk,
 * and meet in one helper that builds the form, posts it and checks the status before
 * elevenlabs_words reads the body. That reader is lenient about single fields but throws when the
 * body as a whole is not an object.
 */
#include "speech/elevenlabs.h"

#include "core/errors.h"
#include "speech/http_client.h"
#include "speech/service_urls.h"

namespace dorlix {
namespace {

// Null, a number or an absent field gives the fallback, so one odd field does not make the JSON
// library throw and lose the whole transcript.
std::string string_or(const Json& obj, const char* name, const char* fallback) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

namespace {

std::vector<DiarizedWord> send_speech_to_text(const Config& cfg, const std::string& key, MultipartFile file,
                                              const std::string& model_id, const std::string& language_code,
                                              double timeout_s) {
  const std::string url = secret_safe_url(elevenlabs_base_url(cfg), ELEVENLABS_STT_PATH);
  MultipartForm form;
  form.fields.emplace_back("model_id", model_id.empty() ? DEFAULT_DIARIZE_MODEL : model_id);
  form.fields.emplace_back("diarize", "true");
  if (!language_code.empty()) form.fields.emplace_back("language_code", language_code);
  form.files.push_back(std::move(file));
  HttpResponse response = http_post_multipart(url, {{"xi-api-key", key}}, form, timeout_s);
  raise_for_status(response);
  return elevenlabs_words(response);
}

}  // namespace

std::vector<DiarizedWord> elevenlabs_speech_to_text(const Config& cfg, const std::string& key, std::string_view wav,
                                                    const std::string& model_id, const std::string& language_code,
                                                    double timeout_s) {
  // The audio goes in as a borrowed view, so `wav` has to stay alive until the call returns.
  return send_speech_to_text(cfg, key, {"file", "audio.wav", "audio/wav", {}, wav}, model_id, language_code, timeout_s);
}

std::vector<DiarizedWord> elevenlabs_speech_to_text(const Config& cfg, const std::string& key, const WavFile& wav,
                                                    const std::string& model_id, const std::string& language_code,
                                                    double timeout_s) {
  return send_speech_to_text(cfg, key, {"file", "audio.wav", "audio/wav", {}, {}, wav.path}, model_id, language_code,
                             timeout_s);
}

std::vector<DiarizedWord> elevenlabs_words(const HttpResponse& response) {
  Json answer = parse_json_body(response);
  std::vector<DiarizedWord> words;
  if (!answer.is_object()) throw UserError("ElevenLabs повернув не об'єкт JSON");
  auto list = answer.find("words");
  if (list == answer.end() || !list->is_array()) return words;
  for (const Json& w : *list) {
    if (!w.is_object()) continue;
    DiarizedWord word;
    word.text = string_or(w, "text", "");
    word.type = string_or(w, "type", "word");
    word.speaker_id = string_or(w, "speaker_id", "speaker_0");
    word.start = w.contains("start") && w["start"].is_number() ? w["start"].get<double>() : 0.0;
    // A word without an end becomes zero-length at its start: start 1.2 and no end gives 1.2 to
    // 1.2, not an interval running backwards to 0.
    word.end = w.contains("end") && w["end"].is_number() ? w["end"].get<double>() : word.start;
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace dorlix
