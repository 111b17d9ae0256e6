#include "inputd/request.h"

#include "inputd/protocol.h"

namespace dorlix::inputd {

namespace {

// Empty words are kept, so there is at least one word even for an empty line, and a double or
// trailing space shows up as an empty word.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

Request parse_request(std::string_view line) {
  Request request;
  if (line.size() > MAX_LINE) return request;
  for (char c : line) {
    if (c < 0x20 || c > 0x7e) return request;
  }
  auto words = split_words(line);
  if (words[0] == CMD_SEND && words.size() == 2) {
    if (words[1] == SEND_PASTE)
      request.chord = Chord::PASTE;
    else if (words[1] == SEND_TERMINAL_PASTE)
      request.chord = Chord::TERMINAL_PASTE;
    else if (words[1] == SEND_ENTER)
      request.chord = Chord::ENTER;
    else
      return request;
    request.kind = Request::SEND;
    return request;
  }
  if (words[0] != CMD_WATCH) return request;
  // "watch" alone empties the list.
  if (line == CMD_WATCH) {
    request.kind = Request::WATCH;
    return request;
  }
  if (words.size() - 1 > static_cast<std::size_t>(MAX_WATCH)) return request;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word.empty()) return request;
    long code = 0;
    for (char c : word) {
      if (c < '0' || c > '9') return request;
      // Anything past the last key code is refused below, so larger numbers need not be exact.
      if (code <= MAX_KEY_CODE) code = code * 10 + (c - '0');
    }
    if (!key_allowed(static_cast<int>(code)) && request.refused_code.empty()) {
      request.refused_code = std::string(word);
    }
    request.codes.push_back(static_cast<int>(code));
  }
  request.kind = Request::WATCH;
  return request;
}

}  // namespace dorlix::inputd
