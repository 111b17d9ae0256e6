/*
 * Runs a transcript through a fixed chain in which each step works on the text the step before it
 * left, so the order of the calls decides the result.
 */
#include "dictation/dictation_text.h"

#include "core/config.h"
#include "text/cleanup.h"
#include "text/polish.h"
#include "text/send_command.h"

namespace dorlix {

DictationText finish_dictation_text(const std::string& transcript, const Config& cfg, const std::string& groq_key,
                                    const std::function<void()>& before_cleanup,
                                    const std::function<void(const std::string&)>& cleanup_failed) {
  DictationText out;
  const SendCommandResult sent = detect_send_command(polish_text(transcript, cfg, cfg.get_string("language")), cfg);
  out.text = sent.text;
  out.voice_send = sent.send;
  if (cfg.get_bool("cleanup", false)) {
    if (before_cleanup) before_cleanup();
    try {
      // Assigned only when the call returns, so after a throw the earlier text stays and still
      // gets the trailing space.
      out.text = cleanup_text(out.text, cfg, groq_key);
    } catch (const std::exception& e) {
      if (cleanup_failed) cleanup_failed(e.what());
    }
  }
  if (cfg.get_bool("append_trailing_space", false)) out.text += " ";
  return out;
}

}  // namespace dorlix
