/*
 * Gives each speech service its base address, from the settings or a built-in default, and joins a
 * path to a base for requests that carry a key.
 */
#include "speech/service_urls.h"

#include "core/config.h"
#include "speech/cloud_url.h"

namespace dorlix {
namespace {

std::string base_from(const Config& cfg, const char* key, const char* fallback) {
  std::string base = normalize_base(cfg.get_string(key, ""));
  // Tested after normalising, so a setting of blanks alone falls back like a missing one.
  return base.empty() ? std::string(fallback) : base;
}

}  // namespace

std::string groq_base_url(const Config& cfg) { return base_from(cfg, "groq_base_url", DEFAULT_GROQ_BASE_URL); }
std::string avalon_base_url(const Config& cfg) { return base_from(cfg, "avalon_base_url", DEFAULT_AVALON_BASE_URL); }
std::string elevenlabs_base_url(const Config& cfg) {
  return base_from(cfg, "elevenlabs_base_url", DEFAULT_ELEVENLABS_BASE_URL);
}
std::string deepgram_base_url(const Config& cfg) {
  return base_from(cfg, "deepgram_base_url", DEFAULT_DEEPGRAM_BASE_URL);
}

std::string secret_safe_url(const std::string& base, const char* path) {
  // Checked before the join: a refused base throws and no URL is returned.
  require_secret_safe_base(base);
  return base + path;
}

}  // namespace dorlix
