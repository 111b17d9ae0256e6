// Answer bodies of the speech and language services: transcription (plain and with segments),
// chat completions, the model list, speaker separation, and the hosted proxy's quota refusal.
#include "core/errors.h"
#include "fuzz_checks.h"
#include "speech/elevenlabs.h"
#include "speech/groq.h"
#include "speech/openai_stt.h"
#include "speech/transcribe.h"

#include <cctype>

using namespace dorlix;
using namespace dorlix::fuzz;

namespace {

// Feeds one fuzzed body, under status 200, to the answer readers and checks what comes back, in
// several cases against a separate parse of the same body. The checks don't depend on each other,
// so a body refused by one reader still reaches the next. A refusal must be of the error type
// given to throws_only or derived from it; another standard exception aborts the run there.
bool trimmed(const std::string& s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

HttpResponse ok_with(std::string body) {
  HttpResponse response;
  response.status = 200;
  response.body = std::move(body);
  return response;
}

void check_transcription(const HttpResponse& response) {
  Json answer;
  if (throws_only<NetworkError>([&] { answer = transcription_json(response); })) return;
  FUZZ_CHECK(answer.is_object());
  std::string text;
  if (!throws_only<NetworkError>([&] { text = transcription_text(answer); })) {
    FUZZ_CHECK(trimmed(text) && valid_utf8(text));
  }
  std::vector<TranscriptSegment> segments;
  // Once the answer is known to be an object, reading segments may not fail at all: odd or missing
  // entries can only make the list shorter, down to empty.
  FUZZ_CHECK(!throws_only<>([&] { segments = transcription_segments(answer); }));
  const auto list = answer.find("segments");
  FUZZ_CHECK(segments.empty() || (list != answer.end() && segments.size() <= list->size()));
  // The segments, written back as an answer, read back the same.
  Json rebuilt = Json::array();
  // Goes back through dump_json and both readers, so the rewritten answer must be accepted too.
  // Start and end are written, but only the count and the texts are compared.
  for (const auto& s : segments) rebuilt.push_back(Json{{"start", s.start}, {"end", s.end}, {"text", s.text}});
  const auto reread = transcription_segments(transcription_json(ok_with(dump_json(Json{{"segments", rebuilt}}))));
  FUZZ_CHECK(reread.size() == segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) FUZZ_CHECK(reread[i].text == segments[i].text);
}

void check_chat(const HttpResponse& response) {
  std::string content;
  const bool failed = throws_only<UserError>([&] { content = groq_chat_content(response); });
  // The content is exactly what the path choices/0/message/content names, when that is a string
  // inside an array of choices.
  const Json answer = Json::parse(response.body, nullptr, false);
  const Json::json_pointer path("/choices/0/message/content");
  // The array test is needed because a JSON pointer also matches object keys: {"choices": {"0":
  // {"message": {"content": "x"}}}} contains the path, yet must be refused.
  const bool present = answer.is_object() && answer.contains("choices") && answer["choices"].is_array() &&
                       answer.contains(path) && answer.at(path).is_string();
  // Holds in both directions: a body with the string must not be refused, and one without it must
  // not be accepted.
  FUZZ_CHECK(failed == !present);
  if (present) FUZZ_CHECK(content == answer.at(path).get<std::string>());
}

void check_models(const HttpResponse& response) {
  std::vector<std::string> ids;
  if (throws_only<UserError>([&] { ids = groq_model_ids(response); })) return;
  // This parse may throw, and so may at("data"): an exception here ends the run, since the reader
  // has just accepted a body that isn't JSON or has no "data".
  const Json answer = Json::parse(response.body);
  FUZZ_CHECK(ids.size() <= answer.at("data").size());
  for (const auto& id : ids) FUZZ_CHECK(valid_utf8(id));
}

void check_words(const HttpResponse& response) {
  std::vector<DiarizedWord> words;
  if (throws_only<UserError>([&] { words = elevenlabs_words(response); })) return;
  const Json answer = Json::parse(response.body);
  const auto list = answer.find("words");
  // Unlike the model list, an accepted answer may lack "words", but then the result must be empty.
  FUZZ_CHECK(words.empty() || (list != answer.end() && words.size() <= list->size()));
  for (const auto& w : words) FUZZ_CHECK(valid_utf8(w.text) && valid_utf8(w.speaker_id) && valid_utf8(w.type));
}

void check_quota(const std::string& body) {
  std::string message;
  // A quota refusal needs a text to show even when the body is empty or isn't JSON.
  FUZZ_CHECK(!throws_only<>([&] { message = quota_message(body); }));
  FUZZ_CHECK(!message.empty() && valid_utf8(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const HttpResponse response = ok_with(std::string(as_text(data, size)));
  check_transcription(response);
  check_chat(response);
  check_models(response);
  check_words(response);
  check_quota(response.body);
  return 0;
}
