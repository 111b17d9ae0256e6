#include "meeting/archive_chat.h"

#include "core/config.h"
#include "meeting/meeting_settings.h"
#include "meeting/summary_prompts.h"
#include "speech/groq.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <optional>
#include <system_error>

namespace dorlix {
namespace {

const QString SUMMARY_HEADING = QStringLiteral("## Summary (AI)");
const QString NOTES_HEADING = QStringLiteral("## Особисті нотатки");

// Limits count characters, not UTF-16 units: a cut never splits an emoji.
QString first_chars(const QString& text, int count) {
  int units = 0;
  for (int chars = 0; units < text.size() && chars < count; ++chars) {
    units += (text.at(units).isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
  }
  return text.left(units);
}

int char_count(const std::string& utf8) {
  return static_cast<int>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

QString title_of(const QString& text, const std::filesystem::path& path) {
  const QStringList lines = text.left(4096).split('\n');
  for (qsizetype i = 0; i < std::min<qsizetype>(3, lines.size()); ++i) {
    if (lines[i].startsWith(QStringLiteral("# "))) return lines[i].mid(2).trimmed();
  }
  return QString::fromStdString(path.filename().string());
}

// A brief uses a transcript's first lines and its closing sections, which are written at its end;
// the dialogue between them, megabytes after a long meeting, is never read. The tail is far
// longer than any summary and notes written by hand.
constexpr qint64 HEAD_BYTES = qint64{16} * 1024;  // the title and the first characters, 4 bytes each at most
constexpr qint64 TAIL_BYTES = qint64{64} * 1024;

struct FileEnds {
  QByteArray head;
  QByteArray tail;
};

std::optional<FileEnds> read_ends(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  FileEnds ends;
  const qint64 size = file.size();
  if (size <= HEAD_BYTES + TAIL_BYTES) {
    ends.head = file.readAll();
    ends.tail = ends.head;
  } else {
    ends.head = file.read(HEAD_BYTES);
    if (!file.seek(size - TAIL_BYTES)) return std::nullopt;
    // It may start inside a character; only what follows a heading is ever shown.
    ends.tail = file.read(TAIL_BYTES);
  }
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return ends;
}

}  // namespace

ArchiveChat::ArchiveChat(const Config& cfg, std::string api_key, std::filesystem::path archive_dir)
    : cfg_(cfg),
      api_key_(std::move(api_key)),
      archive_dir_(std::move(archive_dir)),
      model_(read_meeting_settings(cfg).chat_model) {}

std::vector<std::filesystem::path> ArchiveChat::list_meetings() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(archive_dir_, ec);
  if (ec) return files;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
    // A folder named like a transcript or a dangling link is nothing to read.
    if (!entry.is_regular_file(ec)) continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().string() > b.filename().string(); });
  return files;
}

std::string ArchiveChat::_extract_brief(const std::filesystem::path& path) const {
  const std::optional<FileEnds> ends = read_ends(path);
  if (!ends) return {};
  // Invalid UTF-8 becomes replacement characters rather than losing the file.
  const QString head = QString::fromUtf8(ends->head);
  const QString tail = QString::fromUtf8(ends->tail);

  QStringList parts;
  const qsizetype summary_at = tail.indexOf(SUMMARY_HEADING);
  if (summary_at >= 0) parts << tail.mid(summary_at).trimmed();
  const qsizetype notes_at = tail.indexOf(NOTES_HEADING);
  if (notes_at >= 0) {
    const qsizetype end = tail.indexOf(QStringLiteral("\n") + SUMMARY_HEADING, notes_at);
    parts << tail.mid(notes_at, end < 0 ? -1 : end - notes_at).trimmed();
  }
  if (parts.isEmpty()) parts << first_chars(head, BARE_FILE_CHARS);

  const QString brief = QStringLiteral("### ") + title_of(head, path) + QStringLiteral("\n\n") + parts.join("\n\n");
  return first_chars(brief, BRIEF_CHARS_MAX).toStdString();
}

std::vector<std::string> ArchiveChat::build_context() const {
  std::vector<std::string> briefs;
  int total = 0;
  const auto files = list_meetings();
  for (std::size_t i = 0; i < files.size() && i < static_cast<std::size_t>(FILES_MAX); ++i) {
    std::string brief = _extract_brief(files[i]);
    if (brief.empty()) continue;
    const int length = char_count(brief);
    if (total + length > CONTEXT_CHARS_MAX) break;
    total += length;
    briefs.push_back(std::move(brief));
  }
  return briefs;
}

std::string ArchiveChat::ask(const std::string& question) const {
  const std::vector<std::string> briefs = build_context();
  if (briefs.empty()) return "У папці transcripts/ ще немає зустрічей. Спочатку запиши хоча б одну.";
  std::string user = "АРХІВ ЗУСТРІЧЕЙ (нові згори, кожна — заголовок + summary + особисті нотатки):\n\n";
  for (std::size_t i = 0; i < briefs.size(); ++i) {
    if (i > 0) user += "\n\n---\n\n";
    user += briefs[i];
  }
  user += "\n\n---\n\nПИТАННЯ: " + question;

  ChatRequest request;
  request.model = model_;
  request.temperature = TEMPERATURE;
  request.max_tokens = MAX_TOKENS;
  request.system = ARCHIVE_ASK_PROMPT;
  request.user = std::move(user);
  request.timeout_s = TIMEOUT_S;
  return QString::fromStdString(groq_chat(cfg_, api_key_, request)).trimmed().toStdString();
}

}  // namespace dorlix
