#pragma once

#include "core/config.h"
#include "speech/openai_stt.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

struct ChatRequest {
  std::string model;
  double temperature = 0.2;
  std::optional<int> max_tokens;  // omitted from the body when empty
  std::string system;             // messages[0] role "system"
  std::string user;               // messages[1] role "user"
  int timeout_s = 120;
};

// POST {groq base}/openai/v1/chat/completions; returns choices[0].message.content.
// Throws HttpStatusError (also a 401 without any request when `key` is a hosted-service token),
// NetworkError, or UserError when the body is not the expected JSON.
std::string groq_chat(const Config& cfg, const std::string& key, const ChatRequest& request);

// GET {groq base}/openai/v1/models: the `id` of every element of `data`. Same errors.
std::vector<std::string> groq_list_models(const Config& cfg, const std::string& key, double timeout_s = 30);

// The reading of those two answers, apart from the network: choices[0].message.content, and the
// `id` of every element of `data`. UserError when the body is not what they expect.
std::string groq_chat_content(const HttpResponse& response);
std::vector<std::string> groq_model_ids(const HttpResponse& response);

// POST {groq base}/openai/v1/audio/transcriptions; returns the answer object (use
// transcription_text or transcription_segments). Same hosted-token rule; HttpStatusError for a
// status outside 2xx, NetworkError also for a body that is not a JSON object.
Json groq_transcribe(const Config& cfg, const std::string& key, std::string_view wav, const TranscriptionForm& form,
                     double timeout_s);

// Groq only ever gets a Groq key. A hosted-service token fails the way Groq would answer it.
void reject_hosted_token(const std::string& key);

}  // namespace dorlix
