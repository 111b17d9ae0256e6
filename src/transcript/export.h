#pragma once

#include <filesystem>
#include <string>

namespace dorlix {

// Writes the transcript at `md_path` to `out_path` as "md" (unchanged), "json" or "docx", through
// a temporary file in the target's folder and a rename. Throws UserError with a text for the user
// when the source cannot be read, the target cannot be written, or the format is another.
void export_transcript(const std::filesystem::path& md_path, const std::string& fmt,
                       const std::filesystem::path& out_path);

}  // namespace dorlix
