/*
 * Gets a transcript for one recording by chaining the shared speech helpers: build the address,
 * post the form, check the status, take the text out of the JSON.
 */
#include "speech/avalon.h"

#include "speech/service_urls.h"

namespace dorlix {

std::string avalon_transcribe(const Config& cfg, const std::string& key, std::string_view wav,
                              const TranscriptionForm& form, const std::optional<std::string>& idempotency_key,
                              double timeout_s) {
  const std::string url = secret_safe_url(avalon_base_url(cfg), AVALON_TRANSCRIPTION_PATH);
  HttpResponse response = post_transcription(url, key, wav, form, idempotency_key, timeout_s);
  // Checked before parsing, so an error answer is not read as a transcript.
  raise_for_status(response);
  return transcription_text(transcription_json(response));
}

}  // namespace dorlix
