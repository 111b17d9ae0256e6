#pragma once

#include "speech/http_client.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

class Config;

inline constexpr const char* DEFAULT_DIARIZE_MODEL = "scribe_v1";

struct DiarizedWord {
  std::string text;
  std::string type;        // "spacing" marks whitespace; anything else is a word
  std::string speaker_id;  // "speaker_0" when the service names none
  double start = 0;        // seconds
  double end = 0;
};

// POST {elevenlabs base}/v1/speech-to-text with "xi-api-key", the file, `model_id`, `diarize`
// "true" and, when known, `language_code`. Returns `words`; empty or missing means no result.
// Throws HttpStatusError, NetworkError, or UserError when the body is not JSON.
std::vector<DiarizedWord> elevenlabs_speech_to_text(const Config& cfg, const std::string& key, std::string_view wav,
                                                    const std::string& model_id, const std::string& language_code,
                                                    double timeout_s = 300);

// A WAV file on disk, uploaded from there as it is sent.
struct WavFile {
  std::filesystem::path path;
};

// The same request for a whole recording: the file is streamed, never loaded.
std::vector<DiarizedWord> elevenlabs_speech_to_text(const Config& cfg, const std::string& key, const WavFile& wav,
                                                    const std::string& model_id, const std::string& language_code,
                                                    double timeout_s = 300);

// The answer's `words`, apart from the network; UserError when the body is not a JSON object.
std::vector<DiarizedWord> elevenlabs_words(const HttpResponse& response);

}  // namespace dorlix
