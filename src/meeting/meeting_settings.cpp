/*
 * Turns a hand-editable config into the settings a meeting runs with. Each field starts at the
 * default its struct declares and changes only when the config holds a usable value. Values pass
 * through small filters that treat a wrong type or blank text as absent. For some fields the
 * meeting's own section is asked first, then the top level.
 */
#include "meeting/meeting_settings.h"

#include "core/config.h"
#include "speech/engines.h"
#include "speech/openai_stt.h"

#include <initializer_list>

namespace dorlix {
namespace {

std::string text_of(const Json& value) {
  return value.is_string() ? trim_copy(value.get<std::string>()) : std::string();
}

// The first of the values that is a non-blank string.
std::string first_text(std::initializer_list<Json> values) {
  for (const Json& value : values) {
    std::string text = text_of(value);
    if (!text.empty()) return text;
  }
  return {};
}

// Zero, negatives and NaN all fail the comparison and give the fallback.
double positive(const Json& value, double fallback) {
  if (!value.is_number()) return fallback;
  const double number = value.get<double>();
  return number > 0 ? number : fallback;
}

}  // namespace

MeetingSettings read_meeting_settings(const Config& cfg) {
  MeetingSettings s;
  Json meeting = cfg.get("meeting");
  // A "meeting" entry of another type reads as an empty section, so the lookups below need no
  // check of their own.
  if (!meeting.is_object()) meeting = Json::object();
  const auto key = [&](const char* name) { return meeting.contains(name) ? meeting[name] : Json(); };
  const auto text_or = [](const std::string& text, const std::string& fallback) {
    return text.empty() ? fallback : text;
  };

  // First usable value wins; a blank "primary_language" lets "language" through. With none set the
  // result is "uk", not automatic detection.
  const std::string language =
      first_text({key("primary_language"), key("language"), cfg.get("meeting_language"), cfg.get("language")});
  // "uk/ru" or " UK " went out as they were and the service refused every request.
  s.language = language.empty() ? std::string("uk") : normalize_lang(language);
  s.model = text_or(first_text({key("model"), cfg.get("stt_model")}), s.model);
  s.mic_label = text_or(text_of(key("mic_label")), s.mic_label);
  s.system_label = text_or(text_of(key("system_label")), s.system_label);
  s.silence_threshold = positive(key("silence_threshold"), s.silence_threshold);
  s.silence_seconds = positive(key("silence_seconds"), s.silence_seconds);
  s.chunk_max_seconds = positive(key("chunk_max_seconds"), s.chunk_max_seconds);
  // An unrecognised mode keeps the default.
  if (auto mode = parse_crosstalk_mode(text_of(key("crosstalk_mode")))) s.crosstalk_mode = *mode;
  s.crosstalk_window = positive(key("crosstalk_window"), s.crosstalk_window);
  // Only a real boolean counts: the string "false" or the number 0 leaves the default.
  if (key("auto_summary").is_boolean()) s.auto_summary = key("auto_summary").get<bool>();
  s.chat_model = text_or(first_text({key("chat_model"), cfg.get("cleanup_model")}), s.chat_model);
  s.vocabulary = text_of(cfg.get("vocabulary"));
  s.recipe = text_or(text_of(key("default_recipe")), s.recipe);
  s.eleven_key = text_of(cfg.get("elevenlabs_api_key"));
  s.diarize_model = text_or(text_of(key("diarize_model")), s.diarize_model);
  s.deepgram_key = text_of(cfg.get("deepgram_api_key"));
  return s;
}

}  // namespace dorlix
