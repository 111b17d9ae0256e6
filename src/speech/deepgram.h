#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dorlix {

class Config;

inline constexpr double DEEPGRAM_CONNECT_TIMEOUT_S = 10;
inline constexpr double DEEPGRAM_RECEIVE_TIMEOUT_S = 30;
inline constexpr double DEEPGRAM_KEEPALIVE_S = 4;
// Written with a blank after the colon, as the service's examples do.
inline constexpr const char* DEEPGRAM_KEEPALIVE = "{\"type\": \"KeepAlive\"}";
inline constexpr const char* DEEPGRAM_CLOSE_STREAM = "{\"type\": \"CloseStream\"}";

// The live recognition address for one audio source:
// {deepgram base}/v1/listen?model=nova-3&language=…&encoding=linear16&sample_rate=…&channels=1
// &interim_results=true&smart_format=true. `language` empty means "multi". Throws UserError
// when the base is neither "wss://" nor this machine, since the handshake carries the key.
std::string deepgram_listen_url(const Config& cfg, const std::string& language, int sample_rate);

// The handshake header: "Authorization: Token <key>".
std::pair<std::string, std::string> deepgram_auth_header(const std::string& key);

struct DeepgramResult {
  std::string transcript;
  bool is_final = false;
  bool speech_final = false;
};

// A "Results" frame's first alternative; nothing for other frames or text that is not JSON.
std::optional<DeepgramResult> parse_deepgram_message(std::string_view text);

}  // namespace dorlix
