/*
 * Turns a stored Markdown transcript into one of three output formats and writes it to the target
 * path. The source is read whole, passed on as it is or parsed and rendered as JSON or Word, and
 * the target is replaced only once the content is complete. Read and write errors are rethrown as
 * UserError with a prefix naming the step.
 */
#include "transcript/export.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/paths.h"
#include "transcript/docx_writer.h"
#include "transcript/transcript_files.h"
#include "transcript/transcript_parser.h"

namespace dorlix {
namespace {

std::string transcript_json(const ParsedTranscript& t) {
  Json sentences = Json::array();
  for (const TranscriptLine& line : t.lines) {
    sentences.push_back(Json{{"speaker_name", line.speaker}, {"startTime", line.time}, {"text", line.text}});
  }
  Json out = Json::object();
  out["app"] = "dorlix";
  out["app_version"] = APP_VERSION;
  out["title"] = t.title;
  out["sentences"] = std::move(sentences);
  out["summary"] = t.summary;
  out["notes"] = t.notes;
  return dump_json(out, 2);
}

}  // namespace

void export_transcript(const std::filesystem::path& md_path, const std::string& fmt,
                       const std::filesystem::path& out_path) {
  // Checked before any file is touched, so an unknown format leaves an existing target as it was.
  if (fmt != "md" && fmt != "json" && fmt != "docx") throw UserError("невідомий формат: " + fmt);
  std::string text;
  try {
    text = read_transcript_file(md_path);
  } catch (const std::exception& e) {
    throw UserError(std::string("не вдалося прочитати транскрипт: ") + e.what());
  }
  std::string content;
  if (fmt == "md") {
    content = std::move(text);
  } else if (fmt == "json") {
    content = transcript_json(parse_transcript_md(text));
  } else {
    // Outside both try blocks, so a UserError from building the document keeps its own message.
    content = transcript_docx(parse_transcript_md(text));
  }
  try {
    replace_transcript_file(out_path, content);
  } catch (const std::exception& e) {
    throw UserError(std::string("не вдалося записати файл: ") + e.what());
  }
}

}  // namespace dorlix
