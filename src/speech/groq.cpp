/*
 * Sends chat, model-list and transcription requests to Groq and reads their answers. Each request
 * takes the same path: refuse a hosted-service token, build the address, send, raise on a bad
 * status, and only then parse the body. The chat and model-list readers are separate functions
 * that take a response, so they work without a network.
 */
#include "speech/groq.h"

#include "core/errors.h"
#include "speech/cloud_url.h"
#include "speech/http_client.h"
#include "speech/service_urls.h"

namespace dorlix {

void reject_hosted_token(const std::string& key) {
  if (is_cloud_token(key)) throw HttpStatusError(401, "", "HTTP 401");
}

std::string groq_chat(const Config& cfg, const std::string& key, const ChatRequest& request) {
  reject_hosted_token(key);
  const std::string url = secret_safe_url(groq_base_url(cfg), GROQ_CHAT_PATH);
  Json body = Json::object();
  body["model"] = request.model;
  body["temperature"] = request.temperature;
  // Tests presence, not value: a limit of 0 would be sent, while an unset one leaves the field
  // out.
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  body["messages"] = Json::array(
      {Json{{"role", "system"}, {"content", request.system}}, Json{{"role", "user"}, {"content", request.user}}});
  HttpResponse response = http_post_json(url, {{"Authorization", "Bearer " + key}}, body, request.timeout_s);
  // Has to come before the parsing: an error page that is not JSON would otherwise surface as a
  // parse error and hide the status.
  raise_for_status(response);
  return groq_chat_content(response);
}

std::string groq_chat_content(const HttpResponse& response) {
  Json answer = parse_json_body(response);
  const Json* content = nullptr;
  if (answer.is_object() && answer.contains("choices") && answer["choices"].is_array() && !answer["choices"].empty()) {
    const Json& first = answer["choices"][0];
    if (first.is_object() && first.contains("message") && first["message"].is_object()) {
      auto it = first["message"].find("content");
      // Points into `answer`, so the text is copied out before that goes away. An empty string
      // counts as content; null does not and ends in the UserError below.
      if (it != first["message"].end() && it->is_string()) content = &*it;
    }
  }
  if (!content) throw UserError("відповідь моделі без choices[0].message.content");
  return content->get<std::string>();
}

std::vector<std::string> groq_list_models(const Config& cfg, const std::string& key, double timeout_s) {
  reject_hosted_token(key);
  const std::string url = secret_safe_url(groq_base_url(cfg), GROQ_MODELS_PATH);
  HttpResponse response = http_get(url, {{"Authorization", "Bearer " + key}}, timeout_s);
  raise_for_status(response);
  return groq_model_ids(response);
}

std::vector<std::string> groq_model_ids(const HttpResponse& response) {
  Json answer = parse_json_body(response);
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array()) {
    throw UserError("список моделей без масиву data");
  }
  std::vector<std::string> ids;
  for (const Json& model : answer["data"]) {
    // Entries without a string id are skipped, so one odd entry does not cost the whole list. An
    // empty `data` gives an empty list, not an error.
    if (model.is_object() && model.contains("id") && model["id"].is_string()) ids.push_back(model["id"]);
  }
  return ids;
}

Json groq_transcribe(const Config& cfg, const std::string& key, std::string_view wav, const TranscriptionForm& form,
                     double timeout_s) {
  reject_hosted_token(key);
  const std::string url = secret_safe_url(groq_base_url(cfg), GROQ_TRANSCRIPTION_PATH);
  HttpResponse response = post_transcription(url, key, wav, form, std::nullopt, timeout_s);
  raise_for_status(response);
  return transcription_json(response);
}

}  // namespace dorlix
