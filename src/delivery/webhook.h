#pragma once

#include "core/json.h"
#include "delivery/line_sink.h"
#include "shell/toast_action.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dorlix {

class Config;

inline constexpr std::size_t STUB_HEAD_CHARS = 4000;
inline constexpr int QUEUE_MAX_ATTEMPTS = 20;
inline constexpr std::size_t WEBHOOK_DEFAULT_MAX_BODY = 9500000;
inline constexpr std::size_t WEBHOOK_MIN_MAX_BODY = 10000;
inline constexpr double WEBHOOK_TIMEOUT_S = 30;
inline constexpr double WEBHOOK_FLUSH_DELAY_S = 30;

using ToastSink = std::function<void(const std::string& text, std::vector<ToastAction> actions)>;

// What delivery needs from the program around it. Pauses, the time-out and sleeping are here so
// that tests run the real retry loop without waiting.
struct WebhookEnv {
  const Config* cfg = nullptr;
  std::filesystem::path data_dir;
  ToastSink toast;                                      // empty: no overlay, nothing shown
  std::function<void(const std::string&)> open_folder;  // empty: the desktop's shell open
  std::vector<double> pauses_s = {5, 15, 45, 90};
  double timeout_s = WEBHOOK_TIMEOUT_S;
  std::function<void(double seconds)> sleep;                   // empty: really sleep
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

struct SignedBody {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stub = false;
};

std::filesystem::path _webhook_queue_dir(const std::filesystem::path& data_dir);

// The "meeting.completed" event for a transcript already read (see read_transcript_text).
Json build_webhook_payload(const std::string& transcript, const std::filesystem::path& path,
                           const std::string& meeting_id, std::chrono::system_clock::time_point finished);

// `webhook_max_body` as a whole number, 9500000 when it is not one or not above 10000.
std::size_t _webhook_max_body(const Config& cfg);

// Serialises once; the same bytes are signed and sent. An empty (trimmed) secret sends no
// signature.
SignedBody _sign_body(const Json& payload, const std::string& secret);
std::string webhook_signature(const std::string& body, const std::string& secret);

// The payload cut to STUB_HEAD_CHARS characters of transcript, for receivers with a body limit.
Json _webhook_stub(const Json& payload);
// Logs the switch and returns the signed stub.
SignedBody _restub(const Json& payload, const std::string& secret, std::size_t was, const std::string& name);

// The queue file a payload goes to: its id, else file name, else the time; unsafe characters
// replaced, 80 characters at most, ".json" appended.
std::string webhook_queue_name(const Json& payload);
// Writes the payload to its queue file (through a temporary file). Nothing on failure, logged.
std::optional<std::filesystem::path> _queue_webhook(const std::filesystem::path& data_dir, const Json& payload);

// Delivers one finished meeting. The payload sits in the queue from before the first try until
// a receiver takes it, so a kill at any moment leaves it for the next start's flush.
void _send_meeting_webhook(const WebhookEnv& env, const std::filesystem::path& transcript,
                           const MeetingLineSink& window, const std::string& meeting_id);

// Sends what earlier runs left in the queue; parks what receivers keep refusing.
void flush_webhook_queue(const WebhookEnv& env);

// Flushes the queue on a "webhook-flush" thread after `delay_s`, once per program start.
void start_webhook_flush(WebhookEnv env, double delay_s = WEBHOOK_FLUSH_DELAY_S);

void _notify_parked(const WebhookEnv& env, const std::string& title, const std::string& reason,
                    const std::filesystem::path& qdir);

// Scheme, host and port of the address, for the log; user, path and query may hold secrets.
std::string url_for_log(const std::string& url);

}  // namespace dorlix
