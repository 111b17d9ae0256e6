// A meeting transcript as the archive reads it back: written by any version, hand-edited, cut
// short, or not UTF-8 at all.
#include "fuzz_checks.h"
#include "transcript/live_transcript.h"
#include "transcript/transcript_parser.h"

using namespace dorlix;
using namespace dorlix::fuzz;

namespace {

bool one_line(const std::string& s) { return s.find('\n') == std::string::npos; }

bool clock_time(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c != ':' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ParsedTranscript parsed = parse_transcript_md(as_text(data, size));
  FUZZ_CHECK(valid_utf8(parsed.title) && one_line(parsed.title));
  FUZZ_CHECK(valid_utf8(parsed.summary));
  FUZZ_CHECK(valid_utf8(parsed.notes));
  std::string rewritten = transcript_header("2025-03-14_09-05");
  for (const TranscriptLine& line : parsed.lines) {
    FUZZ_CHECK(valid_utf8(line.speaker) && valid_utf8(line.text));
    FUZZ_CHECK(one_line(line.speaker) && one_line(line.text));
    FUZZ_CHECK(clock_time(line.time));
    rewritten += transcript_line(line.speaker, line.time, line.text);
  }
  // Lines the reader found must survive being written out again in the live layout, as the
  // finisher does when it rewrites a transcript.
  const ParsedTranscript again = parse_transcript_md(rewritten);
  FUZZ_CHECK(again.lines.size() == parsed.lines.size());
  for (std::size_t i = 0; i < again.lines.size(); ++i) {
    FUZZ_CHECK(again.lines[i].speaker == parsed.lines[i].speaker);
    FUZZ_CHECK(again.lines[i].time == parsed.lines[i].time);
    FUZZ_CHECK(again.lines[i].text == parsed.lines[i].text);
  }
  return 0;
}
