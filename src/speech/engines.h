#pragma once

#include "core/paths.h"

#include <string>
#include <vector>

namespace dorlix {

class Config;

// One speech engine: all of them speak the OpenAI-compatible transcription protocol.
struct EngineRecord {
  std::string id;
  std::string name;     // shown in the settings
  std::string stt_url;  // empty for `dorlix`: built from `cloud_url`
  std::string model;
  std::string key_field;  // configuration key of the credential
  bool supports_idempotency = false;
};

inline constexpr const char* DEFAULT_ENGINE = "groq";

// dorlix, groq, avalon, in this order, with the vendors' default addresses.
extern const std::vector<EngineRecord> ENGINES;

// The active engine: a copy of its row with the per-engine model override of `engine_models`
// and the address built from the configured base. An unknown `engine` falls back to groq.
EngineRecord get_engine(const Config& cfg);

// The engine's credential from the configuration, trimmed, else the environment variable named
// like its key field in upper case (GROQ_API_KEY, AVALON_API_KEY, CLOUD_TOKEN), else empty.
std::string get_engine_key(const Config& cfg, const EngineRecord& engine, const EnvLookup& env = process_env);
std::string get_engine_key(const Config& cfg);

// The request's language: empty (automatic), "multi", or two or three Latin letters.
std::string normalize_lang(const std::string& raw);

}  // namespace dorlix
