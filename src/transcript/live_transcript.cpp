#include "transcript/live_transcript.h"

#include "transcript/qt_path.h"

#include <QFile>

#include <cerrno>
#include <fstream>
#include <stdexcept>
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

MeetingTranscript start_meeting_transcript(const std::filesystem::path& transcripts_dir, const QDateTime& start) {
  const std::string header = transcript_header(meeting_start_stamp(start));
  for (;;) {
    MeetingTranscript meeting{free_transcript_files(transcripts_dir, start), new_meeting_id()};
    QFile file(qt_path(meeting.files.md));
    // Text mode on purpose: the transcript carries the platform's line ends.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text)) {
      if (std::filesystem::exists(meeting.files.md)) continue;
      throw std::runtime_error(meeting.files.md.string() + ": " + file.errorString().toStdString());
    }
    const auto size = static_cast<qint64>(header.size());
    if (file.write(header.data(), size) != size || !file.flush()) {
      throw std::runtime_error(meeting.files.md.string() + ": " + file.errorString().toStdString());
    }
    file.close();
    try {
      write_meeting_id(meeting.files.id, meeting.meeting_id);
      meeting.id_written = true;
    } catch (const std::exception&) {
      // The id only links the meeting to outside copies; the transcript matters more.
    }
    return meeting;
  }
}

}  // namespace dorlix
