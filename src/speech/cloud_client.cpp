/*
 * Talks to the hosted service: registration, usage reports, meeting upload, the Telegram link and
 * the update manifest. A call settles its address, sends one request and gives the response to a
 * separate reader, which turns it into a value or throws. Calls that carry a token take their
 * address from checked_base, so an address that may not carry secrets is refused before anything
 * is sent. The readers need only an HttpResponse and can be run without a network.
 */
#include "speech/cloud_client.h"

#include "core/config.h"
#include "core/errors.h"
#include "speech/http_client.h"
#include "speech/openai_stt.h"

#include <cmath>

namespace dorlix {

// The service explains a refusal in "detail"; without one the status is all we can say.
[[noreturn]] void throw_cloud_status(const HttpResponse& response) {
  std::string message = "сервер відповів " + std::to_string(response.status);
  // Parsing without exceptions: a body that is not JSON, such as an HTML error page, gives a
  // discarded value, fails is_object and leaves the status message in place.
  Json answer = Json::parse(response.body, nullptr, false);
  if (answer.is_object()) {
    auto detail = answer.find("detail");
    if (detail != answer.end() && detail->is_string() && !detail->get<std::string>().empty()) {
      message = detail->get<std::string>();
    }
  }
  throw HttpStatusError(static_cast<int>(response.status), response.body, message);
}

Json object_answer(const HttpResponse& response) {
  if (!response.ok()) throw_cloud_status(response);
  Json answer = parse_json_body(response);
  if (!answer.is_object()) throw UserError("сервер повернув не об'єкт JSON");
  return answer;
}

namespace {

// The Telegram link call is the one that leaves the agent out.
HttpHeaders token_headers(const std::string& token, bool with_agent) {
  HttpHeaders headers{{"Authorization", "Bearer " + token}};
  if (with_agent) headers.emplace_back("User-Agent", cloud_user_agent());
  return headers;
}

std::string checked_base(const Config& cfg) {
  std::string base = cloud_base_url(cfg);
  require_secret_safe_base(base);
  return base;
}

}  // namespace

std::string cloud_register(const std::string& cloud_url, const std::string& email, const std::string& name,
                           bool local_key) {
  const std::string base = cloud_base(cloud_url);
  // The address comes from the caller here, not from the config, so it is checked directly before
  // the e-mail and name go out.
  require_secret_safe_base(base);
  Json body{{"email", email}, {"name", name}, {"local_key", local_key}};
  HttpResponse response =
      http_post_json(base + "/api/register", {{"User-Agent", cloud_user_agent()}}, body, CLOUD_REGISTER_TIMEOUT_S);
  return cloud_register_token(response);
}

std::string cloud_register_token(const HttpResponse& response) {
  // A 3xx passes this test but must still yield a token below.
  if (response.status >= 400) throw_cloud_status(response);
  Json answer = parse_json_body(response);
  // A missing token, one that is not a string and a blank one all end up empty and share one
  // error.
  std::string token;
  if (answer.is_object() && answer.contains("token") && answer["token"].is_string()) {
    token = trim_copy(answer["token"].get<std::string>());
  }
  if (token.empty()) throw UserError("сервер не повернув токен");
  return token;
}

Json cloud_report_usage(const Config& cfg, const std::string& token, double seconds) {
  const std::string base = checked_base(cfg);
  // Rounded to hundredths: 12.3456 becomes 1234.56, then 1235, then 12.35.
  Json body{{"seconds", std::round(seconds * 100.0) / 100.0}};
  return object_answer(http_post_json(base + "/api/usage", token_headers(token, true), body, CLOUD_USAGE_TIMEOUT_S));
}

Json cloud_upload_meeting(const Config& cfg, const std::string& token, const Json& meeting) {
  const std::string base = checked_base(cfg);
  Json body = Json::object();
  for (const char* field :
       {"title", "meeting_id", "file_name", "finished_at", "transcript_markdown", "summary_markdown"}) {
    // All six fields are sent, a missing one as "". The test comes first because operator[] on a
    // const Json must not be given an absent key. A field that is present but null stays null.
    body[field] = meeting.contains(field) ? meeting[field] : Json("");
  }
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/meetings";
  request.headers = token_headers(token, true);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_json_spaced(body, true);
  request.timeout_s = CLOUD_MEETINGS_TIMEOUT_S;
  return meeting_sync_answer(http_send(request));
}

Json meeting_sync_answer(const HttpResponse& response) {
  // Redirects are not followed, so a 3xx means the meeting was not stored.
  if (!response.ok()) throw_cloud_status(response);
  Json answer = parse_json_body(response);
  if (answer.is_object()) return answer;
  // An empty answer with a 2xx status still counts as stored: 0 or [] gives {}, while 1 or [1]
  // throws below.
  const bool empty = answer.is_null() || (answer.is_boolean() && !answer.get<bool>()) ||
                     (answer.is_number() && answer.get<double>() == 0.0) ||
                     (answer.is_string() && answer.get_ref<const std::string&>().empty()) ||
                     (answer.is_array() && answer.empty());
  if (empty) return Json::object();
  // The status is named because the request itself succeeded and only the answer's form is wrong.
  throw UserError("сервер повернув не об'єкт JSON (HTTP " + std::to_string(response.status) + ")");
}

std::string cloud_telegram_link(const Config& cfg, const std::string& token) {
  const std::string base = checked_base(cfg);
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/telegram/link";
  request.headers = token_headers(token, false);
  request.timeout_s = CLOUD_TELEGRAM_TIMEOUT_S;
  return cloud_telegram_url(http_send(request));
}

std::string cloud_telegram_url(const HttpResponse& response) {
  Json answer = object_answer(response);
  auto url = answer.find("url");
  // An empty link is refused like a missing one, so the caller gets either a non-empty string or
  // an exception.
  if (url == answer.end() || !url->is_string() || url->get<std::string>().empty()) {
    throw UserError("сервер не повернув посилання");
  }
  return url->get<std::string>();
}

std::string cloud_cabinet_url(const Config& cfg) { return cloud_base_url(cfg) + "/app"; }

std::string cloud_manifest_url(const Config& cfg) {
  // A set `update_url` is the whole address, with no path added. The fallback ignores `cloud_url`
  // and stays on the built-in server.
  std::string url = trim_copy(cfg.get_string("update_url", ""));
  return url.empty() ? normalize_base(DEFAULT_CLOUD_URL) + "/update.json" : url;
}

Json cloud_fetch_manifest(const Config& cfg) {
  HttpResponse response =
      http_get(cloud_manifest_url(cfg), {{"User-Agent", cloud_user_agent()}}, CLOUD_MANIFEST_TIMEOUT_S, true);
  return cloud_manifest_answer(response);
}

Json cloud_manifest_answer(const HttpResponse& response) {
  // Refusals go through raise_for_status here, not throw_cloud_status as in the calls above.
  raise_for_status(response);
  Json answer = parse_json_body(response);
  if (!answer.is_object()) throw UserError("маніфест оновлень не є об'єктом JSON");
  return answer;
}

}  // namespace dorlix
