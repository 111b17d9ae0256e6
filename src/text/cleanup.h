#pragma once

#include <string>

namespace dorlix {

class Config;

// Rewrites a rule-cleaned transcript with the language model in the chosen style and returns the
// model's answer without its artifacts. Throws HttpStatusError, NetworkError or UserError; the
// caller keeps the text it already has.
std::string cleanup_text(const std::string& text, const Config& cfg, const std::string& key);

}  // namespace dorlix
