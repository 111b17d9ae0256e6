#pragma once

#include "core/json.h"
#include "speech/cloud_url.h"
#include "speech/http_client.h"

#include <string>

namespace dorlix {

class Config;

inline constexpr double CLOUD_REGISTER_TIMEOUT_S = 30;
inline constexpr double CLOUD_USAGE_TIMEOUT_S = 20;
inline constexpr double CLOUD_MEETINGS_TIMEOUT_S = 30;
inline constexpr double CLOUD_TELEGRAM_TIMEOUT_S = 20;
inline constexpr double CLOUD_MANIFEST_TIMEOUT_S = 15;

// Every call that sends the token or account data first refuses a base that is neither
// "https://" nor local with UserError INSECURE_BASE_ERROR; callers that skip quietly instead
// (usage reports, meeting sync) test base_allows_secrets(cloud_base_url(cfg)) first.

// POST /api/register at `cloud_url` (empty: the built-in base). Returns the token, trimmed.
// A status of 400 or more throws HttpStatusError whose text is the answer's "detail", else
// "сервер відповів <status>" (409 and 429 are for the caller to word); a blank token throws
// UserError "сервер не повернув токен".
std::string cloud_register(const std::string& cloud_url, const std::string& email, const std::string& name,
                           bool local_key);

// POST /api/usage {"seconds": rounded to 2 decimals}. Returns the answer object
// ("suggest_upgrade", "local_seconds").
Json cloud_report_usage(const Config& cfg, const std::string& token, double seconds);

// POST /api/meetings with the meeting's fields (title, meeting_id, file_name, finished_at,
// transcript_markdown, summary_markdown), every non-ASCII character \u-escaped. Returns the
// answer object ("id" optional); see meeting_sync_answer.
Json cloud_upload_meeting(const Config& cfg, const std::string& token, const Json& meeting);

// POST /api/telegram/link (no body); the bot link to open in the browser.
std::string cloud_telegram_link(const Config& cfg, const std::string& token);

// The web cabinet, opened in the browser without any address check.
std::string cloud_cabinet_url(const Config& cfg);

// `update_url`, else /update.json on the built-in server.
std::string cloud_manifest_url(const Config& cfg);
// GET of the manifest with the User-Agent; HttpStatusError, NetworkError, or UserError when
// the body is not a JSON object.
Json cloud_fetch_manifest(const Config& cfg);

// The reading of the answers above, apart from the network. A refusal (throw_cloud_status)
// throws HttpStatusError with the answer's non-empty string "detail" as its text, else
// "сервер відповів <status>"; object_answer wants 2xx and a JSON object.
[[noreturn]] void throw_cloud_status(const HttpResponse& response);
Json object_answer(const HttpResponse& response);
// A 2xx status with a JSON object, or with null, false, 0, "" or [] (taken as {}).
Json meeting_sync_answer(const HttpResponse& response);
std::string cloud_register_token(const HttpResponse& response);
std::string cloud_telegram_url(const HttpResponse& response);
Json cloud_manifest_answer(const HttpResponse& response);

}  // namespace dorlix
