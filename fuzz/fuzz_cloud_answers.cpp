// The hosted service's answers (sign-up, usage, meeting upload, Telegram link, update manifest)
// and the base addresses a user types for it. The first input byte picks the status.
#include "core/errors.h"
#include "fuzz_checks.h"
#include "speech/cloud_client.h"
#include "speech/cloud_url.h"

#include <cctype>

using namespace dorlix;
using namespace dorlix::fuzz;

namespace {

constexpr long STATUSES[] = {200, 201, 204, 301, 400, 401, 403, 404, 409, 429, 500, 503};

// A refusal carries the status and body it came with, and a text for the user.
template <class Call>
void expect_refusal(const HttpResponse& response, Call&& call) {
  try {
    call();
  } catch (const HttpStatusError& e) {
    FUZZ_CHECK(e.status() == response.status && e.body() == response.body);
    FUZZ_CHECK(*e.what() != '\0' && valid_utf8(e.what()));
    return;
  }
  fail("a refusal did not throw HttpStatusError", __FILE__, __LINE__);
}

void check_answers(const HttpResponse& response) {
  expect_refusal(response, [&] { throw_cloud_status(response); });
  if (!response.ok()) {
    expect_refusal(response, [&] { object_answer(response); });
    expect_refusal(response, [&] { cloud_telegram_url(response); });
    expect_refusal(response, [&] { cloud_manifest_answer(response); });
  } else {
    Json answer;
    if (!throws_only<UserError>([&] { answer = object_answer(response); })) FUZZ_CHECK(answer.is_object());
    std::string url;
    if (!throws_only<UserError>([&] { url = cloud_telegram_url(response); })) FUZZ_CHECK(!url.empty());
    if (!throws_only<UserError>([&] { answer = cloud_manifest_answer(response); })) FUZZ_CHECK(answer.is_object());
  }
  if (response.status >= 400) {
    expect_refusal(response, [&] { cloud_register_token(response); });
  } else {
    std::string token;
    if (!throws_only<UserError>([&] { token = cloud_register_token(response); })) {
      FUZZ_CHECK(!token.empty() && !std::isspace(static_cast<unsigned char>(token.front())) &&
                 !std::isspace(static_cast<unsigned char>(token.back())));
    }
  }
}

// Plain http may carry a secret only to this machine: the authority (up to "/", "?" or "#")
// must be exactly 127.0.0.1 or localhost with an optional numeric port.
bool plain_http_is_local(std::string_view url) {
  std::string_view rest;
  if (url.substr(0, 7) == "http://")
    rest = url.substr(7);
  else if (url.substr(0, 5) == "ws://")
    rest = url.substr(5);
  else
    return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = authority.substr(colon + 1);
  if (port.empty()) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void check_base(std::string_view text) {
  const std::string base = normalize_base(text);
  FUZZ_CHECK(base.empty() || base.back() != '/');
  FUZZ_CHECK(base.empty() || !std::isspace(static_cast<unsigned char>(base.front())));
  FUZZ_CHECK(!cloud_base(text).empty());
  if (base_allows_secrets(text)) {
    FUZZ_CHECK(text.substr(0, 8) == "https://" || text.substr(0, 6) == "wss://" || plain_http_is_local(text));
    FUZZ_CHECK(!throws_only<>([&] { require_secret_safe_base(text); }));
  } else {
    FUZZ_CHECK(throws_only<UserError>([&] { require_secret_safe_base(text); }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HttpResponse response;
  response.status = size > 0 ? STATUSES[data[0] % std::size(STATUSES)] : 200;
  response.body = std::string(as_text(data, size).substr(size > 0 ? 1 : 0));
  check_answers(response);
  check_base(response.body);
  return 0;
}
