/*
 * Picks the active speech engine from the configuration, finds its credential and reduces the
 * language setting to a code for the request. The table holds the defaults; get_engine copies one
 * row and lays the configured model and address over it. The row's key_field then tells
 * get_engine_key which setting, and failing that which environment variable, to read.
 */
#include "speech/engines.h"

#include "core/config.h"
#include "core/log.h"
#include "speech/cloud_url.h"
#include "speech/openai_stt.h"
#include "speech/service_urls.h"

#include <QString>

#include <algorithm>
#include <cctype>

namespace dorlix {

const std::vector<EngineRecord> ENGINES = {
    {"dorlix", "Dorlix Cloud (без свого ключа)", "", "whisper-large-v3", "cloud_token", false},
    {"groq", "Groq Whisper", std::string(DEFAULT_GROQ_BASE_URL) + GROQ_TRANSCRIPTION_PATH, "whisper-large-v3",
     "groq_api_key", false},
    {"avalon", "Avalon (Aqua Voice)", std::string(DEFAULT_AVALON_BASE_URL) + AVALON_TRANSCRIPTION_PATH, "avalon-v1.5",
     "avalon_api_key", true},
};

EngineRecord get_engine(const Config& cfg) {
  // Read as raw JSON so that the warning can show a value that is not a string; such a value
  // leaves `id` empty, which matches no row.
  const Json raw = cfg.get("engine");
  std::string id = raw.is_string() ? raw.get<std::string>() : std::string();
  auto row = std::find_if(ENGINES.begin(), ENGINES.end(), [&](const EngineRecord& e) { return e.id == id; });
  if (row == ENGINES.end()) {
    logger(LOG_API)->warn("невідомий рушій {} — беру {}", raw.is_string() ? "'" + id + "'" : dump_json(raw),
                          DEFAULT_ENGINE);
    // The result is dereferenced unchecked below, so DEFAULT_ENGINE must remain the id of a row in
    // ENGINES.
    row = std::find_if(ENGINES.begin(), ENGINES.end(), [](const EngineRecord& e) { return e.id == DEFAULT_ENGINE; });
  }
  EngineRecord engine = *row;
  const Json models = cfg.get("engine_models");
  if (models.is_object()) {
    auto it = models.find(engine.id);
    if (it != models.end() && it->is_string() && !it->get<std::string>().empty()) engine.model = it->get<std::string>();
  }
  if (engine.id == "groq") engine.stt_url = groq_base_url(cfg) + GROQ_TRANSCRIPTION_PATH;
  if (engine.id == "avalon") engine.stt_url = avalon_base_url(cfg) + AVALON_TRANSCRIPTION_PATH;
  return engine;
}

std::string get_engine_key(const Config& cfg, const EngineRecord& engine, const EnvLookup& env) {
  std::string key = trim_copy(cfg.get_string(engine.key_field, ""));
  // A setting of blanks trims to empty and still lets the environment variable apply.
  if (!key.empty()) return key;
  std::string var = engine.key_field;
  std::transform(var.begin(), var.end(), var.begin(), [](unsigned char c) { return std::toupper(c); });
  if (auto value = env(var)) return trim_copy(*value);
  return {};
}

std::string get_engine_key(const Config& cfg) { return get_engine_key(cfg, get_engine(cfg)); }

std::string normalize_lang(const std::string& raw) {
  // Lower-casing goes through Qt so that "Авто" matches as well as "AUTO".
  const std::string text = QString::fromStdString(trim_copy(raw)).toLower().toStdString();
  if (text.empty() || text == "auto" || text == "авто") return {};
  // Answered before the length test, which would turn this five-letter word into automatic.
  if (text == "multi") return "multi";
  auto separator = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '/' || c == ';' || c == '|' || c == '+';
  };
  std::size_t end = 0;
  while (end < text.size() && !separator(text[end])) ++end;
  // Only the first of several languages counts: "uk, en" gives "uk".
  std::string first = text.substr(0, end);
  if (first.size() < 2 || first.size() > 3) return {};
  // The length above is in bytes, so a single Cyrillic letter, two bytes in UTF-8, gets this far
  // and is turned away here.
  for (char c : first) {
    if (c < 'a' || c > 'z') return {};
  }
  return first;
}

}  // namespace dorlix
