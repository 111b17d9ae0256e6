#pragma once

#include <functional>
#include <string>

namespace dorlix {

class Config;

struct DictationText {
  std::string text;
  bool voice_send = false;  // a spoken send command was cut off the end
};

// A transcript made into a dictation's text: the clean-up rules and custom words, a spoken send
// command cut off, the AI clean-up when it is on (a failure keeps the text of the rules, and
// `cleanup_failed` hears why), the trailing space when asked for. `before_cleanup` runs just
// before the language model is asked.
DictationText finish_dictation_text(const std::string& transcript, const Config& cfg, const std::string& groq_key,
                                    const std::function<void()>& before_cleanup = {},
                                    const std::function<void(const std::string&)>& cleanup_failed = {});

}  // namespace dorlix
