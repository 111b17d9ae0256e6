#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

struct TranscriptLine {
  std::string speaker;
  std::string time;  // as written: wall-clock "14:03:27" or offset "07:42"
  std::string text;
};

struct ParsedTranscript {
  std::string title;
  std::vector<TranscriptLine> lines;
  std::string summary;
  std::string notes;
};

// Reads any stage of a transcript (live, rewritten, with notes and summary) and also the older
// line form. Never fails: lines it does not recognise are skipped, invalid UTF-8 is replaced.
ParsedTranscript parse_transcript_md(std::string_view text);

}  // namespace dorlix
