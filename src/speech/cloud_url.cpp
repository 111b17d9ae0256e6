/*
 * Turns the configured server address into a base that paths can be appended to, and decides which
 * addresses may receive a key or token. The checks compare plain text prefixes, with no URL parser
 * and no network access. cloud_base_url reads the setting and hands it to cloud_base, which uses
 * normalize_base; none of them tests the scheme, so code about to send a secret has to call
 * require_secret_safe_base as well.
 */
#include "speech/cloud_url.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/paths.h"

#include <cctype>

namespace dorlix {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Host and port check shared by the http and ws forms of a local address.
bool local_after_scheme(std::string_view rest) {
  for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (!starts_with(rest, host)) continue;
    std::string_view tail = rest.substr(host.size());
    if (!tail.empty() && tail.front() == ':') {
      std::size_t digits = 1;
      while (digits < tail.size() && std::isdigit(static_cast<unsigned char>(tail[digits]))) ++digits;
      if (digits == 1) return false;
      tail = tail.substr(digits);
    }
    return tail.empty() || tail.front() == '/';
  }
  return false;
}

}  // namespace

bool _is_local_url(std::string_view url) { return starts_with(url, "http://") && local_after_scheme(url.substr(7)); }

bool is_cloud_token(std::string_view key) {
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.remove_prefix(1);
  return starts_with(key, CLOUD_TOKEN_PREFIX);
}

bool base_allows_secrets(std::string_view base) {
  return starts_with(base, "https://") || starts_with(base, "wss://") || _is_local_url(base) ||
         (starts_with(base, "ws://") && local_after_scheme(base.substr(5)));
}

void require_secret_safe_base(std::string_view base) {
  if (!base_allows_secrets(base)) throw UserError(INSECURE_BASE_ERROR);
}

std::string normalize_base(std::string_view base) {
  auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!base.empty() && is_blank(base.front())) base.remove_prefix(1);
  while (!base.empty() && is_blank(base.back())) base.remove_suffix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string cloud_base(std::string_view cloud_url) {
  std::string base = normalize_base(cloud_url);
  // An address made only of blanks or slashes trims to nothing and so selects the built-in base
  // too.
  return base.empty() ? normalize_base(DEFAULT_CLOUD_URL) : base;
}

std::string cloud_base_url(const Config& cfg) { return cloud_base(cfg.get_string("cloud_url", "")); }

std::string cloud_user_agent() { return std::string("Dorlix/") + APP_VERSION; }

}  // namespace dorlix
