#include "transcript/live_transcript.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace dorlix {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path) {
  // The streams do not say why; errno does on the systems that matter, else say "I/O error".
  const int code = errno != 0 ? errno : EIO;
  throw std::system_error(code, std::generic_category(), path.string());
}

}  // namespace

std::string transcript_header(std::string_view start_stamp) {
  std::string header = "# Зустріч ";
  header += start_stamp;
  header += "\n\n";
  return header;
}

std::string transcript_line(std::string_view role, std::string_view time_stamp, std::string_view text) {
  std::string line;
  line.reserve(role.size() + time_stamp.size() + text.size() + 16);
  line += "**";
  line += role;
  line += "** *[";
  line += time_stamp;
  line += "]*: ";
  line += text;
  line += "\n\n";
  return line;
}

void append_to_transcript(const std::filesystem::path& path, std::string_view chunk) {
  errno = 0;
  // Text mode on purpose: the transcript carries the platform's line ends.
  std::ofstream out(path, std::ios::app);
  if (!out) fail(path);
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  out.flush();
  if (!out) fail(path);
  out.close();
  if (!out) fail(path);
}

}  // namespace dorlix
