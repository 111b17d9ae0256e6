/*
 * Prepares and reads live recognition traffic without opening a connection itself: it builds the
 * stream address and the key header, and turns incoming text frames into results. Frames it cannot
 * use give nullopt instead of an exception, so a receive loop can skip them.
 */
#include "speech/deepgram.h"

#include "core/json.h"
#include "speech/cloud_url.h"
#include "speech/service_urls.h"

#include <cctype>

namespace dorlix {
namespace {

std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a blank becomes "%20" and a two-byte UTF-8 letter such as é becomes
  // "%C3%A9". The unsigned type keeps isalnum and the hex index in range for bytes above 127.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string deepgram_listen_url(const Config& cfg, const std::string& language, int sample_rate) {
  const std::string base = deepgram_base_url(cfg);
  require_secret_safe_base(base);
  return base + DEEPGRAM_LISTEN_PATH + "?model=nova-3&language=" + url_encode(language.empty() ? "multi" : language) +
         "&encoding=linear16&sample_rate=" + std::to_string(sample_rate) +
         "&channels=1&interim_results=true&smart_format=true";
}

std::pair<std::string, std::string> deepgram_auth_header(const std::string& key) {
  return {"Authorization", "Token " + key};
}

std::optional<DeepgramResult> parse_deepgram_message(std::string_view text) {
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return std::nullopt;
  auto type = msg.find("type");
  // A "type" that is not a string compares unequal and is skipped as well.
  if (type == msg.end() || *type != "Results") return std::nullopt;
  DeepgramResult out;
  // A flag that is missing or not a boolean reads as false.
  auto flag = [&](const char* name) {
    auto it = msg.find(name);
    return it != msg.end() && it->is_boolean() && it->get<bool>();
  };
  out.is_final = flag("is_final");
  out.speech_final = flag("speech_final");
  // A frame without a usable transcript is still returned, with empty text, so its final flags
  // reach the caller.
  auto channel = msg.find("channel");
  if (channel != msg.end() && channel->is_object()) {
    auto alts = channel->find("alternatives");
    if (alts != channel->end() && alts->is_array() && !alts->empty() && (*alts)[0].is_object()) {
      auto t = (*alts)[0].find("transcript");
      if (t != (*alts)[0].end() && t->is_string()) out.transcript = t->get<std::string>();
    }
  }
  return out;
}

}  // namespace dorlix
