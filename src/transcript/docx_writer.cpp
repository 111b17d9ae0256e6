/*
 * Builds a Word document from a parsed transcript as a ZIP package held in memory and returned as
 * bytes. transcript_docx first renders the body: title, spoken lines, then notes and summary,
 * whose Markdown goes through MarkdownSection and inline_runs. Rendering also appends the first
 * number of every numbered list to a shared vector, which numbering_xml later turns into list
 * instances, so the body has to be rendered first. Text reaches the XML through run and xml_text,
 * and zip_parts packs the parts or throws UserError.
 */
#include "transcript/docx_writer.h"

#include "core/errors.h"

#include <zip.h>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace dorlix {
namespace {

constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* W_NAMESPACE = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The two defaults go by extension; the three main parts need an override because plain
// application/xml does not tell a reader what they are. A new part of its own kind needs an entry
// here as well as a relationship.
constexpr const char* CONTENT_TYPES =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "<Override PartName=\"/word/numbering.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
    "</Types>";

// The way into the package: readers follow this to the main document part, with the target
// relative to the package root.
constexpr const char* PACKAGE_RELS =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";

// Readers find the styles and the list numbering only through the document's own relationships.
constexpr const char* DOCUMENT_RELS =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" "
    "Target=\"numbering.xml\"/>"
    "</Relationships>";

// Lists nest this deep; a deeper indent stays at the last level.
constexpr int LIST_LEVELS = 3;
// Numbered lists take the ids from 2 up; numbering_xml and MarkdownSection both count from this
// value and must agree.
constexpr int BULLET_NUM_ID = 1;

// Normal and the two headings as the usual blank document has them.
std::string styles_xml() {
  std::string xml = std::string(XML_DECLARATION) + "<w:styles xmlns:w=\"" + W_NAMESPACE + "\">";
  xml += "<w:docDefaults><w:rPrDefault><w:rPr/></w:rPrDefault><w:pPrDefault><w:pPr/></w:pPrDefault></w:docDefaults>";
  // Paragraphs written without a style, such as the spoken lines, fall back to this default.
  xml += "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
         "</w:style>";
  xml += "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
         "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/><w:unhideWhenUsed/>"
         "</w:style>";
  // Strings, because they go into the XML unchanged: spacing in twentieths of a point (480 is 24
  // pt), size in half-points (28 is 14 pt) and a zero-based outline level.
  const struct {
    const char* id;
    const char* name;
    const char* before;
    const char* level;
    const char* color;
    const char* size;
  } headings[] = {
      {"Heading1", "heading 1", "480", "0", "365F91", "28"}, {"Heading2", "heading 2", "200", "1", "4F81BD", "26"},
      {"Heading3", "heading 3", "200", "2", "4F81BD", "24"}, {"Heading4", "heading 4", "200", "3", "4F81BD", "22"},
      {"Heading5", "heading 5", "200", "4", "243F60", "22"}, {"Heading6", "heading 6", "200", "5", "243F60", "22"}};
  for (const auto& h : headings) {
    xml += std::string("<w:style w:type=\"paragraph\" w:styleId=\"") + h.id + "\"><w:name w:val=\"" + h.name +
           "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/>"
           "<w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before=\"" +
           h.before +
           "\" w:after=\"0\"/>"
           "<w:outlineLvl w:val=\"" +
           h.level + "\"/></w:pPr><w:rPr><w:b/><w:bCs/><w:color w:val=\"" + h.color + "\"/><w:sz w:val=\"" + h.size +
           "\"/><w:szCs w:val=\"" + h.size + "\"/></w:rPr></w:style>";
  }
  // These styles carry no numbering themselves; each item names its list instance in its own
  // properties.
  for (const char* id : {"ListBullet", "ListNumber"}) {
    xml += std::string("<w:style w:type=\"paragraph\" w:styleId=\"") + id + "\"><w:name w:val=\"" +
           (id == std::string_view("ListBullet") ? "List Bullet" : "List Number") +
           "\"/><w:basedOn w:val=\"Normal\"/><w:uiPriority w:val=\"99\"/><w:unhideWhenUsed/>"
           "<w:pPr><w:contextualSpacing/></w:pPr></w:style>";
  }
  xml += "</w:styles>";
  return xml;
}

// One bullet list definition, one numbered one, and a numbering instance per numbered list, each
// starting at the number its first item was written with.
std::string numbering_xml(const std::vector<int>& numbered_list_starts) {
  std::string xml = std::string(XML_DECLARATION) + "<w:numbering xmlns:w=\"" + W_NAMESPACE + "\">";
  const char* const bullets[LIST_LEVELS] = {"\u2022", "\u25E6", "\u25AA"};
  // Definition 0 holds the bullets and 1 the numbers. The schema wants all definitions ahead of
  // the first w:num, hence the separate loops.
  for (int abstract = 0; abstract < 2; ++abstract) {
    xml += "<w:abstractNum w:abstractNumId=\"" + std::to_string(abstract) +
           "\"><w:multiLevelType w:val=\"hybridMultilevel\"/>";
    for (int level = 0; level < LIST_LEVELS; ++level) {
      // "%1." shows the counter of the first level and "%2." that of the second, so a nested item
      // shows just its own number.
      const std::string text = abstract == 0 ? bullets[level] : "%" + std::to_string(level + 1) + ".";
      // Each level moves in by another 720 twentieths of a point, half an inch: 720, 1440, 2160.
      xml += "<w:lvl w:ilvl=\"" + std::to_string(level) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"" +
             (abstract == 0 ? "bullet" : "decimal") + "\"/><w:lvlText w:val=\"" + text +
             "\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"" + std::to_string(720 * (level + 1)) +
             "\" w:hanging=\"360\"/></w:pPr></w:lvl>";
    }
    xml += "</w:abstractNum>";
  }
  xml += "<w:num w:numId=\"" + std::to_string(BULLET_NUM_ID) + "\"><w:abstractNumId w:val=\"0\"/></w:num>";
  // The first recorded list (k = 0) becomes id 2, the id its items already carry in the body. The
  // override makes each instance start its own count; without it, lists sharing one definition
  // could run on from each other.
  for (std::size_t k = 0; k < numbered_list_starts.size(); ++k) {
    xml += "<w:num w:numId=\"" + std::to_string(BULLET_NUM_ID + 1 + static_cast<int>(k)) +
           "\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"" +
           std::to_string(numbered_list_starts[k]) + "\"/></w:lvlOverride></w:num>";
  }
  xml += "</w:numbering>";
  return xml;
}

// The characters XML 1.0 permits. Other control characters, surrogates, U+FFFE and U+FFFF would
// make the part ill-formed.
bool allowed_in_xml(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// A run: its lines joined by line breaks, each piece keeping its own leading and trailing blanks.
std::string run(std::string_view text, bool bold, bool italic = false) {
  std::string xml = "<w:r>";
  if (bold || italic) xml += std::string("<w:rPr>") + (bold ? "<w:b/>" : "") + (italic ? "<w:i/>" : "") + "</w:rPr>";
  QString all = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // The pair goes first; turning "\r" into "\n" before it would make two breaks out of one.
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

// The level must be 1 to 6, the headings that styles_xml defines.
std::string heading(std::string_view text, int level) {
  return "<w:p><w:pPr><w:pStyle w:val=\"Heading" + std::to_string(level) + "\"/></w:pPr>" + run(text, false) + "</w:p>";
}

bool word_char(QChar c) { return c.isLetterOrNumber(); }

// Whether the marker of `length` times `c` at `at` may close an emphasis: after something, not
// after a blank, and an underscore not inside a word (snake_case stays as written).
bool closes_at(const QString& line, qsizetype at, QChar c, qsizetype length) {
  if (at == 0 || at + length > line.size() || line[at - 1].isSpace()) return false;
  for (qsizetype k = 0; k < length; ++k) {
    if (line[at + k] != c) return false;
  }
  const qsizetype after = at + length;
  // In "a_b_c" the underscore at 3 is followed by a letter and so cannot close, while an asterisk
  // may close inside a word.
  return c != u'_' || after >= line.size() || !word_char(line[after]);
}

// Runs of one line of Markdown: "**" or "__" bold, "*" or "_" italic, the markers left out. A
// marker without its pair, or one that sits between blanks ("2 * 3"), is text.
std::string inline_runs(const QString& line) {
  const qsizetype n = line.size();
  // Where each kind of marker could close last, so an opener knows in one look whether any follows.
  struct Kind {
    QChar c;
    qsizetype length;
    // Stays -1 when the line has no possible closer, which keeps such a marker from opening.
    qsizetype last_closer = -1;
  };
  Kind kinds[] = {{u'*', 1}, {u'*', 2}, {u'_', 1}, {u'_', 2}};
  for (Kind& k : kinds) {
    // Scans from the right and stops at the first hit; position 0 is left out because nothing
    // precedes it.
    for (qsizetype j = n - k.length; j > 0 && k.last_closer < 0; --j) {
      if (closes_at(line, j, k.c, k.length)) k.last_closer = j;
    }
  }
  std::string xml;
  QString text;
  bool bold = false;
  bool italic = false;
  QChar bold_marker;
  QChar italic_marker;
  // Must run before a flag changes, because the collected text belongs to the formatting in force
  // until then.
  const auto flush = [&] {
    if (!text.isEmpty()) xml += run(text.toStdString(), bold, italic);
    text.clear();
  };
  for (qsizetype i = 0; i < n;) {
    const QChar c = line[i];
    if (c == u'*' || c == u'_') {
      // Two equal characters are read as one bold marker, so "***x***" opens bold, then italic,
      // and closes them in that same order. The flags are independent and each run is written
      // whole, so such an overlap still gives well-formed XML.
      const qsizetype length = i + 1 < n && line[i + 1] == c ? 2 : 1;
      bool& on = length == 2 ? bold : italic;
      QChar& opened_with = length == 2 ? bold_marker : italic_marker;
      // An emphasis is closed by the character that opened it: in "*a_" the underscore ends
      // nothing.
      if (on && opened_with == c && closes_at(line, i, c, length)) {
        flush();
        on = false;
        i += length;
        continue;
      }
      // "__" gives 2 + 1 = 3, so this index depends on the order of the kinds table.
      const Kind& kind = kinds[(c == u'_' ? 2 : 0) + (length - 1)];
      // In "a **b** c" the marker at 2 has its last closer at 5, past 4, and opens. In "****" the
      // last closer is 2, not past 2, so an empty emphasis remains text.
      const bool opens = !on && i + length < n && !line[i + length].isSpace() &&
                         (c == u'*' || i == 0 || !word_char(line[i - 1])) && kind.last_closer > i + length;
      if (opens) {
        flush();
        on = true;
        opened_with = c;
      } else {
        text += line.mid(i, length);
      }
      i += length;
      continue;
    }
    text += c;
    ++i;
  }
  flush();
  return xml;
}

// The notes and the summary are Markdown: its headings, lists, bold and italic become Word's own,
// the markers gone and the words kept. Other lines keep their breaks inside a paragraph, as typed.
class MarkdownSection {
 public:
  // Keeps a reference, so the vector has to outlive the section.
  explicit MarkdownSection(std::vector<int>& numbered_list_starts) : starts_(numbered_list_starts) {}

  // Sorts each line by the first test it passes: blank, rule, heading, bullet, number, plain text.
  // It may be called again for another text, and list ids then go on from the previous call.
  std::string render(const std::string& markdown) {
    static const QRegularExpression heading_line(QStringLiteral(R"(^ {0,3}(#{1,6})\s+(.*?)(?:\s+#+)?\s*$)"));
    static const QRegularExpression rule_line(QStringLiteral(R"(^ {0,3}([-*_])(?:\s*\1){2,}\s*$)"));
    static const QRegularExpression bullet_line(QStringLiteral(R"(^(\s*)[-*+]\s+(.*)$)"));
    // At most nine digits, so toInt() cannot overflow.
    static const QRegularExpression numbered_line(QStringLiteral(R"(^(\s*)(\d{1,9})[.)]\s+(.*)$)"));
    QString all = QString::fromUtf8(markdown.data(), static_cast<qsizetype>(markdown.size()));
    all.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    all.replace(u'\r', u'\n');
    for (const QString& line : all.split(u'\n')) {
      if (line.trimmed().isEmpty()) {
        end_paragraph();
        continue;
      }
      // Tested before bullets because "- - -" fits both patterns. The rule itself leaves no
      // output; it just ends the paragraph and list before it.
      if (rule_line.match(line).hasMatch()) {
        end_paragraph();
        numbered_ = -1;
        continue;
      }
      if (const auto m = heading_line.match(line); m.hasMatch()) {
        end_paragraph();
        numbered_ = -1;
        // Under the section's own second-level heading.
        const int level = std::clamp(static_cast<int>(m.capturedLength(1)) + 1, 3, 6);
        // The level is the count of "#" plus one, held within 3 to 6: "#" and "##" both give 3,
        // "######" gives 6.
        xml_ += "<w:p><w:pPr><w:pStyle w:val=\"Heading" + std::to_string(level) + "\"/></w:pPr>" +
                inline_runs(m.captured(2)) + "</w:p>";
        continue;
      }
      if (const auto m = bullet_line.match(line); m.hasMatch()) {
        // A bullet indented by two or more characters is taken as nested and leaves the numbered
        // list open.
        if (m.capturedLength(1) < 2) numbered_ = -1;
        list_item("ListBullet", BULLET_NUM_ID, m.capturedLength(1), m.captured(2));
        continue;
      }
      if (const auto m = numbered_line.match(line); m.hasMatch()) {
        const qsizetype indent = m.capturedLength(1);
        // A numbered list goes on over blank lines and nested items; anything else ends it.
        if (numbered_ < 0) {
          // The push comes first: with one entry recorded the id is 1 + 1 = 2, which is what
          // numbering_xml writes for k = 0.
          starts_.push_back(m.captured(2).toInt());
          numbered_ = BULLET_NUM_ID + static_cast<int>(starts_.size());
        }
        list_item("ListNumber", numbered_, indent, m.captured(3));
        continue;
      }
      // A plain line that starts a paragraph ends the list; while a paragraph is pending,
      // numbered_ is already -1.
      if (paragraph_.isEmpty()) numbered_ = -1;
      paragraph_ << line.trimmed();
    }
    end_paragraph();
    numbered_ = -1;
    // Hands over the XML and leaves the buffer empty for the next call.
    return std::exchange(xml_, {});
  }

 private:
  void list_item(const char* style, int num_id, qsizetype indent, const QString& text) {
    // Writes out a pending paragraph first, so it stays ahead of the item.
    end_paragraph();
    // Two characters of indent make a level: 0 or 1 give level 0, 2 or 3 give 1, and 4 or more
    // give 2.
    const int level = std::min<int>(LIST_LEVELS - 1, static_cast<int>(indent / 2));
    xml_ += std::string("<w:p><w:pPr><w:pStyle w:val=\"") + style + "\"/><w:numPr><w:ilvl w:val=\"" +
            std::to_string(level) + "\"/><w:numId w:val=\"" + std::to_string(num_id) + "\"/></w:numPr></w:pPr>" +
            inline_runs(text) + "</w:p>";
  }

  void end_paragraph() {
    // Makes the call harmless at any boundary: with nothing pending, no empty paragraph is
    // written.
    if (paragraph_.isEmpty()) return;
    xml_ += "<w:p>";
    for (qsizetype i = 0; i < paragraph_.size(); ++i) {
      // The break needs a run of its own because inline_runs returns complete runs. Formatting
      // starts afresh on each line, so an emphasis does not span two lines.
      if (i > 0) xml_ += "<w:r><w:br/></w:r>";
      xml_ += inline_runs(paragraph_[i]);
    }
    xml_ += "</w:p>";
    paragraph_.clear();
  }

  std::vector<int>& starts_;
  std::string xml_;
  QStringList paragraph_;
  int numbered_ = -1;  // the numbering instance of the list being written
};

std::string document_xml(const ParsedTranscript& t, std::vector<int>& numbered_list_starts) {
  std::string xml = std::string(XML_DECLARATION) + "<w:document xmlns:w=\"" + W_NAMESPACE + "\"><w:body>";
  xml += heading(t.title.empty() ? std::string("Зустріч") : t.title, 1);
  for (const TranscriptLine& line : t.lines) {
    // 120 twentieths of a point: 6 pt after each line.
    xml += "<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr>";
    xml += run(line.speaker + " [" + line.time + "]: ", true);
    xml += run(line.text, false);
    xml += "</w:p>";
  }
  // One section serves both texts, so lists in the summary get ids after those in the notes.
  MarkdownSection section(numbered_list_starts);
  if (!t.notes.empty()) xml += heading("Особисті нотатки", 2) + section.render(t.notes);
  if (!t.summary.empty()) xml += heading("Summary", 2) + section.render(t.summary);
  // Section properties must be the last element of the body. At 1440 units to the inch, 12240 by
  // 15840 is 8.5 by 11 inches, and the side margins of 1800 are 1.25 inches.
  xml += "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"1440\" w:right=\"1800\" w:bottom=\"1440\" "
         "w:left=\"1800\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>";
  xml += "</w:body></w:document>";
  return xml;
}

// Accepts a null error and then leaves the detail out of the message.
[[noreturn]] void zip_failed(const char* what, zip_error_t* error) {
  const std::string detail = error ? zip_error_strerror(error) : "";
  throw UserError(std::string("не вдалося зібрати документ Word (") + what + (detail.empty() ? "" : ": " + detail) +
                  ")");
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
    // The final 0 leaves ownership with the caller: libzip neither copies nor frees the content,
    // so the parts must stay alive until zip_close() has read them.
    zip_source_t* part = zip_source_buffer(archive, content.data(), content.size(), 0);
    // Once added, the source belongs to the archive, so it is freed here just when adding failed.
    if (!part || zip_file_add(archive, name, part, ZIP_FL_ENC_UTF_8) < 0) {
      if (part) zip_source_free(part);
      // Copied out first, because the message belongs to the archive that zip_discard() destroys.
      const std::string detail = zip_strerror(archive);
      zip_discard(archive);
      throw UserError("не вдалося зібрати документ Word (" + detail + ")");
    }
  }
  // The archive is actually written here. After a failed close the handle is still open and has to
  // be discarded.
  if (zip_close(archive) < 0) {
    const std::string detail = zip_strerror(archive);
    zip_discard(archive);
    throw UserError("не вдалося зібрати документ Word (" + detail + ")");
  }
  zip_stat_t stat;
  // The reference kept above leaves the buffer readable after the archive is gone; stat supplies
  // the size to read.
  if (zip_source_stat(buffer.get(), &stat) < 0 || zip_source_open(buffer.get()) < 0) {
    zip_failed("read", zip_source_error(buffer.get()));
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t got = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  // Covers both a short read and the negative result of an error.
  if (got != static_cast<zip_int64_t>(bytes.size())) zip_failed("read", zip_source_error(buffer.get()));
  return bytes;
}

}  // namespace

// Works on code points, so a character outside the BMP is checked and written whole. Invalid UTF-8
// arrives as U+FFFD, which is allowed and stays, while forbidden characters are dropped without
// notice.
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
  std::vector<int> numbered_list_starts;
  // Built in a statement of its own because it fills the vector that numbering_xml reads below.
  std::string document = document_xml(transcript, numbered_list_starts);
  return zip_parts({
      {"[Content_Types].xml", std::string(XML_DECLARATION) + CONTENT_TYPES},
      {"_rels/.rels", std::string(XML_DECLARATION) + PACKAGE_RELS},
      {"word/_rels/document.xml.rels", std::string(XML_DECLARATION) + DOCUMENT_RELS},
      {"word/document.xml", std::move(document)},
      {"word/styles.xml", styles_xml()},
      {"word/numbering.xml", numbering_xml(numbered_list_starts)},
  });
}

}  // namespace dorlix
