#pragma once

#include <string>

namespace dorlix {

class Config;

// The vendors' public hosts; each can be replaced by a setting (a self-hosted compatible
// server, or a loopback fake in tests).
inline constexpr const char* DEFAULT_GROQ_BASE_URL = "https://api.groq.com";
inline constexpr const char* DEFAULT_AVALON_BASE_URL = "https://api.aquavoice.com";
inline constexpr const char* DEFAULT_ELEVENLABS_BASE_URL = "https://api.elevenlabs.io";
inline constexpr const char* DEFAULT_DEEPGRAM_BASE_URL = "wss://api.deepgram.com";

inline constexpr const char* GROQ_TRANSCRIPTION_PATH = "/openai/v1/audio/transcriptions";
inline constexpr const char* GROQ_CHAT_PATH = "/openai/v1/chat/completions";
inline constexpr const char* GROQ_MODELS_PATH = "/openai/v1/models";
inline constexpr const char* AVALON_TRANSCRIPTION_PATH = "/v1/audio/transcriptions";
inline constexpr const char* ELEVENLABS_STT_PATH = "/v1/speech-to-text";
inline constexpr const char* DEEPGRAM_LISTEN_PATH = "/v1/listen";

// Base addresses from `groq_base_url`, `avalon_base_url`, `elevenlabs_base_url` and
// `deepgram_base_url`, trimmed and without a trailing "/"; the vendor's host when unset.
std::string groq_base_url(const Config& cfg);
std::string avalon_base_url(const Config& cfg);
std::string elevenlabs_base_url(const Config& cfg);
std::string deepgram_base_url(const Config& cfg);

// base + path for a request that carries a key: throws UserError when the base is neither
// "https://" (or "wss://") nor this machine.
std::string secret_safe_url(const std::string& base, const char* path);

}  // namespace dorlix
