// A role's phrase as the live service builds it, one newline-separated text frame after the
// other, as a connection's thread reads them for a whole meeting: nothing may throw, and what is
// shown must be well-formed text, whatever the service sends.
#include "fuzz_checks.h"
#include "meeting/live_phrase.h"

#include <cctype>

using namespace dorlix;
using namespace dorlix::fuzz;

namespace {

bool trimmed(const std::string& s) {
  return s.empty() ||
         (!std::isspace(static_cast<unsigned char>(s.front())) && !std::isspace(static_cast<unsigned char>(s.back())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = as_text(data, size);
  LivePhrase phrase;
  double now = 1000;
  std::string last_final;
  int finals = 0;
  auto on_partial = [&](double time, const std::string& text) {
    FUZZ_CHECK(!text.empty() && trimmed(text) && valid_utf8(text));
    FUZZ_CHECK(time >= 1000 && time <= now);
  };
  auto on_final = [&](double time, const std::string& text) {
    FUZZ_CHECK(!text.empty() && trimmed(text) && valid_utf8(text));
    FUZZ_CHECK(time >= 1000 && time <= now);
    last_final = text;
    ++finals;
  };
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view frame = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const int before = finals;
    FUZZ_CHECK(!throws_only<>([&] { phrase.take(frame, now, on_partial, on_final); }));
    // A completed phrase leaves nothing pending; what is pending is always shown text.
    if (finals > before) FUZZ_CHECK(phrase.utter().empty());
    FUZZ_CHECK(trimmed(phrase.utter()) && valid_utf8(phrase.utter()));
    now += 0.5;
  }
  auto [time, pending] = phrase.take_pending();
  FUZZ_CHECK(phrase.utter().empty());
  if (!pending.empty()) FUZZ_CHECK(time >= 1000 && time <= now);
  return 0;
}
