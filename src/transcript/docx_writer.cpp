#include "transcript/docx_writer.h"

#include "core/errors.h"

#include <zip.h>

#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

namespace dorlix {
namespace {

constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* W_NAMESPACE = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

constexpr const char* CONTENT_TYPES =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";

constexpr const char* PACKAGE_RELS =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";

// Readers find the styles only through the document's own relationships.
constexpr const char* DOCUMENT_RELS =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "</Relationships>";

// Normal and the two headings as the usual blank document has them.
std::string styles_xml() {
  std::string xml = std::string(XML_DECLARATION) + "<w:styles xmlns:w=\"" + W_NAMESPACE + "\">";
  xml += "<w:docDefaults><w:rPrDefault><w:rPr/></w:rPrDefault><w:pPrDefault><w:pPr/></w:pPrDefault></w:docDefaults>";
  xml += "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
         "</w:style>";
  xml += "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
         "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/><w:unhideWhenUsed/>"
         "</w:style>";
  const struct {
    const char* id;
    const char* name;
    const char* before;
    const char* level;
    const char* color;
    const char* size;
  } headings[] = {{"Heading1", "heading 1", "480", "0", "365F91", "28"}, {"Heading2", "heading 2", "200", "1", "4F81BD", "26"}};
  for (const auto& h : headings) {
    xml += std::string("<w:style w:type=\"paragraph\" w:styleId=\"") + h.id + "\"><w:name w:val=\"" + h.name +
           "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/>"
           "<w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before=\"" + h.before + "\" w:after=\"0\"/>"
           "<w:outlineLvl w:val=\"" + h.level + "\"/></w:pPr><w:rPr><w:b/><w:bCs/><w:color w:val=\"" + h.color +
           "\"/><w:sz w:val=\"" + h.size + "\"/><w:szCs w:val=\"" + h.size + "\"/></w:rPr></w:style>";
  }
  xml += "</w:styles>";
  return xml;
}

bool allowed_in_xml(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// A run: its lines joined by line breaks, each piece keeping its own leading and trailing blanks.
std::string run(std::string_view text, bool bold) {
  std::string xml = "<w:r>";
  if (bold) xml += "<w:rPr><w:b/></w:rPr>";
  QString all = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  all.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  all.replace(u'\r', u'\n');
  const QStringList lines = all.split(u'\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i > 0) xml += "<w:br/>";
    if (!lines[i].isEmpty()) xml += "<w:t xml:space=\"preserve\">" + xml_text(lines[i].toStdString()) + "</w:t>";
  }
  xml += "</w:r>";
  return xml;
}

std::string heading(std::string_view text, int level) {
  return "<w:p><w:pPr><w:pStyle w:val=\"Heading" + std::to_string(level) + "\"/></w:pPr>" + run(text, false) + "</w:p>";
}

std::string document_xml(const ParsedTranscript& t) {
  std::string xml = std::string(XML_DECLARATION) + "<w:document xmlns:w=\"" + W_NAMESPACE + "\"><w:body>";
  xml += heading(t.title.empty() ? std::string("Зустріч") : t.title, 1);
  for (const TranscriptLine& line : t.lines) {
    // 120 twentieths of a point: 6 pt after each line.
    xml += "<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr>";
    xml += run(line.speaker + " [" + line.time + "]: ", true);
    xml += run(line.text, false);
    xml += "</w:p>";
  }
  if (!t.notes.empty()) xml += heading("Особисті нотатки", 2) + "<w:p>" + run(t.notes, false) + "</w:p>";
  if (!t.summary.empty()) xml += heading("Summary", 2) + "<w:p>" + run(t.summary, false) + "</w:p>";
  xml += "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"1440\" w:right=\"1800\" w:bottom=\"1440\" "
         "w:left=\"1800\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>";
  xml += "</w:body></w:document>";
  return xml;
}

[[noreturn]] void zip_failed(const char* what, zip_error_t* error) {
  const std::string detail = error ? zip_error_strerror(error) : "";
  throw UserError(std::string("не вдалося зібрати документ Word (") + what + (detail.empty() ? "" : ": " + detail) + ")");
}

struct SourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// The parts zipped in memory; the caller writes the file, so a failure leaves nothing behind.
std::string zip_parts(const std::vector<std::pair<const char*, std::string>>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceDeleter> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) zip_failed("buffer", &error);
  zip_source_keep(buffer.get());  // outlives the archive, which would free it on close
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_source_free(buffer.get());  // drop the extra reference taken above
    zip_failed("open", &error);
  }
  for (const auto& [name, content] : parts) {
    zip_source_t* part = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!part || zip_file_add(archive, name, part, ZIP_FL_ENC_UTF_8) < 0) {
      if (part) zip_source_free(part);
      const std::string detail = zip_strerror(archive);
      zip_discard(archive);
      throw UserError("не вдалося зібрати документ Word (" + detail + ")");
    }
  }
  if (zip_close(archive) < 0) {
    const std::string detail = zip_strerror(archive);
    zip_discard(archive);
    throw UserError("не вдалося зібрати документ Word (" + detail + ")");
  }
  zip_stat_t stat;
  if (zip_source_stat(buffer.get(), &stat) < 0 || zip_source_open(buffer.get()) < 0) {
    zip_failed("read", zip_source_error(buffer.get()));
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t got = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  if (got != static_cast<zip_int64_t>(bytes.size())) zip_failed("read", zip_source_error(buffer.get()));
  return bytes;
}

}  // namespace

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::u32string chars = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdU32String();
  for (char32_t c : chars) {
    switch (c) {
      case U'&': out += "&amp;"; break;
      case U'<': out += "&lt;"; break;
      case U'>': out += "&gt;"; break;
      case U'"': out += "&quot;"; break;
      case U'\'': out += "&apos;"; break;
      default:
        if (!allowed_in_xml(c)) break;
        out += QString::fromUcs4(&c, 1).toStdString();
    }
  }
  return out;
}

std::string transcript_docx(const ParsedTranscript& transcript) {
  return zip_parts({
      {"[Content_Types].xml", std::string(XML_DECLARATION) + CONTENT_TYPES},
      {"_rels/.rels", std::string(XML_DECLARATION) + PACKAGE_RELS},
      {"word/_rels/document.xml.rels", std::string(XML_DECLARATION) + DOCUMENT_RELS},
      {"word/document.xml", document_xml(transcript)},
      {"word/styles.xml", styles_xml()},
  });
}

}  // namespace dorlix
