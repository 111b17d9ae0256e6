// Text frames from the live recognition service, read on the socket's thread for the whole
// meeting: whatever arrives, reading one must neither throw nor lose a transcript.
#include "fuzz_checks.h"
#include "speech/deepgram.h"

#include "core/json.h"

using namespace dorlix;
using namespace dorlix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  std::optional<DeepgramResult> result;
  FUZZ_CHECK(!throws_only<>([&] { result = parse_deepgram_message(text); }));
  if (!result) return 0;

  // Only a JSON object of type "Results" is a result.
  const Json frame = Json::parse(text, nullptr, false);
  FUZZ_CHECK(frame.is_object() && frame.contains("type") && frame["type"] == "Results");
  FUZZ_CHECK(valid_utf8(result->transcript));

  // The same result, framed the way the service sends it, reads back unchanged.
  const Json rebuilt = {{"type", "Results"},
                        {"channel", {{"alternatives", Json::array({{{"transcript", result->transcript}}})}}},
                        {"is_final", result->is_final},
                        {"speech_final", result->speech_final}};
  const auto again = parse_deepgram_message(dump_json(rebuilt));
  FUZZ_CHECK(again && again->transcript == result->transcript && again->is_final == result->is_final &&
             again->speech_final == result->speech_final);
  return 0;
}
