/*
 * Prepares the pieces of a transcript that the deliveries send: text, title, summary and a time
 * stamp. The text is read and normalised first; title and summary are then cut from that result
 * and so can rely on LF line ends. Small helpers trim settings and write timed lines to the
 * meeting window.
 */
#include "delivery/meeting_record.h"

#include <QFile>
#include <QString>

#include <ctime>

namespace dorlix {

std::optional<std::string> read_transcript_text(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray raw = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  QString text = QString::fromUtf8(raw);
  // CRLF has to go first: replacing lone CRs before it would turn each CRLF into two line ends.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QChar('\r'), QChar('\n'));
  return text.toUtf8().toStdString();
}

std::string meeting_title(const std::string& transcript, const std::filesystem::path& path) {
  const std::string first = transcript.substr(0, transcript.find('\n'));
  if (!first.starts_with('#')) return path.filename().string();
  // Only leading marks and blanks are skipped, so "## Plan #2" gives "Plan #2".
  const auto start = first.find_first_not_of("# ");
  return trim_text(start == std::string::npos ? std::string() : first.substr(start));
}

std::string meeting_summary(const std::string& transcript) {
  static const std::string heading = "\n## Summary (AI)";
  const auto at = transcript.find(heading);
  if (at == std::string::npos) return "";
  return trim_text(transcript.substr(at + heading.size()));
}

std::string iso_local_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder: -0.25 s gives
  // 0 and -250000, corrected here to -1 and 750000.
  if (fraction < 0) {
    fraction += 1000000;
    --secs;
  }
  std::tm local{};
  ::localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  if (fraction != 0) {
    char frac[24];
    std::snprintf(frac, sizeof frac, ".%06ld", fraction);
    out += frac;
  }
  const long offset = local.tm_gmtoff;
  // The sign is printed separately, so the division works on a positive value: -12600 s is 210
  // minutes, written "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + zone;
}

std::string line_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  return stamp;
}

void add_ai_line(const MeetingLineSink& window, const std::string& text) {
  if (window) window("AI", text, line_time_now());
}

std::string trim_text(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toUtf8().toStdString();
}

}  // namespace dorlix
