#include "transcript/transcript_parser.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace dorlix {
namespace {

const QString kSummaryMark = QStringLiteral("\n## Summary (AI)");
const QString kNotesMark = QStringLiteral("\n## Особисті нотатки");

// Cuts `body` at the first `mark`; returns what follows it, or nothing when the mark is absent.
QString split_off(QString& body, const QString& mark) {
  const qsizetype at = body.indexOf(mark);
  if (at < 0) return {};
  QString rest = body.mid(at + mark.size());
  body.truncate(at);
  return rest;
}

// A rule such as the "---" written in front of the next section; a lone "-" is an empty list item.
bool is_rule(const QString& line) {
  int dashes = 0;
  for (const QChar c : line) {
    if (c == u'-' || c == u'\u2013' || c == u'\u2014') {
      ++dashes;
    } else if (!c.isSpace()) {
      return false;
    }
  }
  return dashes >= 3;
}

// Blank lines and whole rules go from both edges of a section; the text keeps its own markers,
// such as the "- " of a list's first item.
std::string trim_section(const QString& section) {
  const QStringList lines = section.split(u'\n');
  qsizetype begin = 0;
  qsizetype end = lines.size();
  const auto edge = [&](qsizetype i) {
    const QString line = lines[i].trimmed();
    return line.isEmpty() || is_rule(line);
  };
  while (begin < end && edge(begin)) ++begin;
  while (end > begin && edge(end - 1)) --end;
  return lines.mid(begin, end - begin).join(u'\n').trimmed().toStdString();
}

}  // namespace

ParsedTranscript parse_transcript_md(std::string_view text) {
  // Built per call: a parse is rare, and a shared instance would be matched from several threads.
  const QRegularExpression current(QStringLiteral(R"(^\*\*(.+?)\*\* \*\[([\d:]+)\]\*:\s*(.*)$)"),
                                   QRegularExpression::UseUnicodePropertiesOption);
  const QRegularExpression older(QStringLiteral(R"(^\*\*\[([\d:]+)\]\s+(.+?):\*\*\s*(.*)$)"),
                                 QRegularExpression::UseUnicodePropertiesOption);

  ParsedTranscript parsed;
  // Invalid bytes become U+FFFD; a leading byte-order mark is dropped here as well.
  QString body = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));

  parsed.summary = trim_section(split_off(body, kSummaryMark));
  parsed.notes = trim_section(split_off(body, kNotesMark));

  bool have_title = false;
  // Trimming also takes the CR of CR LF files.
  for (const QString& raw : body.split(u'\n')) {
    const QString line = raw.trimmed();
    if (!have_title && line.startsWith(QStringLiteral("# "))) {
      parsed.title = line.mid(2).trimmed().toStdString();
      have_title = true;
      continue;
    }
    if (!line.startsWith(QStringLiteral("**"))) continue;
    if (const auto m = current.match(line); m.hasMatch()) {
      parsed.lines.push_back({m.captured(1).toStdString(), m.captured(2).toStdString(), m.captured(3).toStdString()});
    } else if (const auto m2 = older.match(line); m2.hasMatch()) {
      parsed.lines.push_back(
          {m2.captured(2).toStdString(), m2.captured(1).toStdString(), m2.captured(3).toStdString()});
    }
  }
  return parsed;
}

}  // namespace dorlix
