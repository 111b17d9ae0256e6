#include "transcript/transcript_files.h"

#include "transcript/qt_path.h"

#include <QFile>
#include <QSaveFile>
#include <QUuid>

#include <stdexcept>

namespace fs = std::filesystem;

namespace dorlix {
namespace {

std::runtime_error file_error(const fs::path& path, const QString& reason) {
  return std::runtime_error(path.string() + ": " + reason.toStdString());
}

// Whole-file replacement, so a crash leaves the old content or the new one, never half.
void replace_file(const fs::path& path, const QByteArray& content) {
  QSaveFile file(qt_path(path));
  // A short write counts as a failure, and without commit() QSaveFile drops the temporary file and
  // leaves the target as it was.
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
    throw file_error(path, file.errorString());
  }
}

bool taken(const TranscriptFiles& files) {
  return fs::exists(files.md) || fs::exists(files.id) || fs::exists(files.draft);
}

}  // namespace

std::string meeting_start_stamp(const QDateTime& start) {
  return start.toString(QStringLiteral("yyyy-MM-dd_HH-mm")).toStdString();
}

std::string utterance_time_stamp(const QDateTime& at) { return at.toString(QStringLiteral("HH:mm:ss")).toStdString(); }

TranscriptFiles transcript_files_for(const fs::path& md) {
  std::string stem = md.filename().string();
  const std::string ext = ".md";
  // Only one ending goes: "a.md.md" gives the stem "a.md", hence "a.md.id" and "a.md.draft.md".
  if (stem.size() >= ext.size() && stem.compare(stem.size() - ext.size(), ext.size(), ext) == 0) {
    stem.resize(stem.size() - ext.size());
  }
  const fs::path dir = md.parent_path();
  return {md, dir / (stem + ".id"), dir / (stem + ".draft.md")};
}

TranscriptFiles free_transcript_files(const fs::path& transcripts_dir, const QDateTime& start) {
  fs::create_directories(transcripts_dir);
  const std::string base = "meeting_" + meeting_start_stamp(start);
  // The first try has no number, so the names run base, base_2, base_3.
  for (int n = 1;; ++n) {
    const std::string stem = n == 1 ? base : base + "_" + std::to_string(n);
    TranscriptFiles files = transcript_files_for(transcripts_dir / (stem + ".md"));
    if (!taken(files)) return files;
  }
}

std::string new_meeting_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

void write_meeting_id(const fs::path& id_path, const std::string& id) {
  replace_file(id_path, QByteArray::fromStdString(id));
}

std::string read_transcript_file(const fs::path& path) {
  QFile source(qt_path(path));
  if (!source.open(QIODevice::ReadOnly)) throw file_error(path, source.errorString());
  const QByteArray content = source.readAll();
  // readAll() returns whatever it got before an error, so a partial read shows only here.
  if (source.error() != QFileDevice::NoError) throw file_error(path, source.errorString());
  return content.toStdString();
}

void replace_transcript_file(const fs::path& path, std::string_view content) {
  replace_file(path, QByteArray(content.data(), static_cast<qsizetype>(content.size())));
}

void save_transcript_draft(const TranscriptFiles& files) {
  replace_transcript_file(files.draft, read_transcript_file(files.md));
}

void append_notes_section(const fs::path& path, const std::string& notes) {
  if (QString::fromStdString(notes).trimmed().isEmpty()) return;
  const std::string text = read_transcript_file(path);
  // The same heading, line break included, is what the transcript parser splits on, so the two
  // strings must change together.
  if (text.find("\n## Особисті нотатки") != std::string::npos) return;
  replace_transcript_file(path, text + "\n---\n\n## Особисті нотатки\n\n" + notes + "\n");
}

}  // namespace dorlix
