#pragma once

#include "speech/openai_stt.h"

#include <optional>
#include <string>
#include <string_view>

namespace dorlix {

class Config;

// POST {avalon base}/v1/audio/transcriptions, the Groq form plus "Idempotency-Key" (first 255
// characters) so that a repeated upload is answered, not billed, again. Returns `text`, trimmed.
std::string avalon_transcribe(const Config& cfg, const std::string& key, std::string_view wav,
                              const TranscriptionForm& form, const std::optional<std::string>& idempotency_key,
                              double timeout_s);

}  // namespace dorlix
