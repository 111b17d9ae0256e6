/*
 * Sends a transcript to the chat model with the chosen style's prompt as the system message and
 * the text wrapped in transcript tags as the user message, then checks and strips the answer.
 */
#include "text/cleanup.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "speech/groq.h"
#include "text/cleanup_prompts.h"
#include "text/unicode_text.h"

namespace dorlix {
namespace {

constexpr const char* DEFAULT_CLEANUP_MODEL = "llama-3.3-70b-versatile";
constexpr int CLEANUP_TIMEOUT_S = 300;

}  // namespace

std::string cleanup_text(const std::string& text, const Config& cfg, const std::string& key) {
  std::string style_id = cfg.get_string("cleanup_prompt_id", DEFAULT_PROMPT_ID);
  // The default passed to get_string does not replace a setting stored as an empty string.
  if (style_id.empty()) style_id = DEFAULT_PROMPT_ID;
  logger(LOG_API)->debug("cleanup prompt='{}'", style_id);

  ChatRequest request;
  request.model = cfg.get_string("cleanup_model", DEFAULT_CLEANUP_MODEL);
  if (request.model.empty()) request.model = DEFAULT_CLEANUP_MODEL;
  request.temperature = 0.2;
  request.system = get_cleanup_prompt(cfg);
  // The request is a copy: a stray invalid byte becomes U+FFFD there, the caller's text stays.
  request.user = "<transcript>\n" + text::to_utf8(text::from_utf8(text)) + "\n</transcript>";
  request.timeout_s = CLEANUP_TIMEOUT_S;

  const std::string answer = groq_chat(cfg, key, request);
  // Must precede the stripping, which decodes the text and would turn bad bytes into U+FFFD.
  if (!text::valid_utf8(answer)) throw UserError("Модель повернула пошкоджений текст (не UTF-8)");
  return _strip_llm_artifacts(answer);
}

}  // namespace dorlix
