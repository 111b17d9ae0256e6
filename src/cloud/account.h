#pragma once

#include "core/paths.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dorlix {

class Config;

// Every Groq key starts with this; nothing else about a key is checked before use.
inline constexpr std::string_view GROQ_KEY_PREFIX = "gsk_";
inline constexpr const char* GROQ_CONSOLE_KEYS_URL = "https://console.groq.com/keys";

// Trimmed, holds "@", and the part after the last "@" holds ".".
bool is_valid_email(std::string_view email);
// Trimmed, starts with GROQ_KEY_PREFIX.
bool is_groq_key(std::string_view key);

// Creates an account at `cloud_url` (empty: the built-in base) and returns its token. Every
// failure throws UserError with the text the user sees.
std::string register_cloud_account(const std::string& email, const std::string& name = "",
                                   const std::string& cloud_url = "", bool local_key = false);

// What the first-run window ended with. `mode` is empty when the user closed it.
struct OnboardingResult {
  std::string mode;   // "cloud", "groq" or empty
  std::string value;  // the account token ("cloud") or the Groq key ("groq")
  std::string token;  // "groq": the account token, empty when none could be made
  std::string email;  // "groq": the address typed; never stored
};

// The program must end now with this status (the user gave no key).
class StartupExit : public std::runtime_error {
 public:
  explicit StartupExit(int code) : std::runtime_error("start-up ended"), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// How ensure_api_key reaches the user: the first-run window, and the console as the fallback.
struct KeyPrompts {
  std::function<OnboardingResult()> onboarding;
  // Prints `prompt` without a line end and reads one line; nothing at end of input.
  std::function<std::optional<std::string>(const std::string& prompt)> read_line;
  std::function<void(const std::string& line)> print;
  EnvLookup env = process_env;
};

// The active engine's key, asking the user when there is none. Throws StartupExit(1) when the
// console prompt gets no key.
std::string ensure_api_key(Config& cfg, const KeyPrompts& prompts);

}  // namespace dorlix
