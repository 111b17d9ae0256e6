#include "meeting/live_phrase.h"

#include "speech/openai_stt.h"
#include "speech/deepgram.h"

namespace dorlix {
namespace {

std::string joined(const std::string& head, const std::string& tail) { return trim_copy(head + " " + tail); }

}  // namespace

void LivePhrase::take(std::string_view frame, double now, const Emit& on_partial, const Emit& on_final) {
  if (frame.empty()) return;
  const auto result = parse_deepgram_message(frame);
  if (!result) return;
  const std::string tr = trim_copy(result->transcript);
  if (tr.empty() && !result->speech_final) return;
  // A final line carries the arrival of its first committed segment.
  if (utter_.empty()) utter_ts_ = now;
  if (result->is_final) {
    utter_ = joined(utter_, tr);
    if (result->speech_final) {
      auto [time, text] = take_pending();
      if (!text.empty()) on_final(time, text);
    } else {
      on_partial(utter_ts_, utter_);
    }
    return;
  }
  // An empty interim result that ends the speech would otherwise show as an empty grey line.
  const std::string shown = joined(utter_, tr);
  if (!shown.empty()) on_partial(utter_ts_ != 0 ? utter_ts_ : now, shown);
}

std::pair<double, std::string> LivePhrase::take_pending() {
  std::pair<double, std::string> out{utter_ts_, std::move(utter_)};
  utter_.clear();
  utter_ts_ = 0;
  return out;
}

}  // namespace dorlix
