#pragma once

#include "transcript/transcript_parser.h"

#include <string>
#include <string_view>

namespace dorlix {

// Text as the content of an XML 1.0 element: escaped, invalid UTF-8 replaced, and the characters
// XML 1.0 forbids (most control characters, U+FFFE, U+FFFF) dropped, since one of them makes
// Word refuse the whole document.
std::string xml_text(std::string_view text);

// A Word document (Office Open XML, zipped) of a parsed transcript: the title as the main
// heading, a paragraph per line with the speaker and time in bold, then the notes and the
// summary under headings of their own, their Markdown headings, lists, bold and italic as Word's
// own headings, lists and emphasis. Throws UserError when the archive cannot be built.
std::string transcript_docx(const ParsedTranscript& transcript);

}  // namespace dorlix
