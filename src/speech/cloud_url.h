#pragma once

#include <string>
#include <string_view>

namespace dorlix {

class Config;

inline constexpr const char* DEFAULT_CLOUD_URL = "https://cloud.dorlix.app";
// Where users write when something about their account goes wrong.
inline constexpr const char* SUPPORT_EMAIL = "support@dorlix.app";
// Every token the hosted service issues starts with this, which tells it from a Groq key.
inline constexpr std::string_view CLOUD_TOKEN_PREFIX = "dlx_";
inline constexpr const char* INSECURE_BASE_ERROR = "адреса сервера має починатись з https://";

// "http://127.0.0.1" or "http://localhost", an optional ":port", then "/" or the end.
bool _is_local_url(std::string_view url);

bool is_cloud_token(std::string_view key);

// A base address that may carry a key or token: "https://" (or "wss://"), or this machine.
bool base_allows_secrets(std::string_view base);
// Throws UserError INSECURE_BASE_ERROR unless base_allows_secrets.
void require_secret_safe_base(std::string_view base);

// `cloud_url` trimmed, or the built-in base when empty; no trailing "/".
std::string cloud_base(std::string_view cloud_url);
std::string cloud_base_url(const Config& cfg);

// "Dorlix/" + version.
std::string cloud_user_agent();

// Trims blanks and cuts trailing "/", so a path can be appended with one slash.
std::string normalize_base(std::string_view base);

}  // namespace dorlix
