#pragma once

#include "inputd/chord.h"

#include <string>
#include <string_view>
#include <vector>

namespace dorlix::inputd {

struct Request {
  enum Kind { BAD, WATCH, SEND } kind = BAD;
  std::vector<int> codes;      // WATCH
  std::string refused_code;    // WATCH: the first code that may not be watched, as the client wrote it
  Chord chord = Chord::PASTE;  // SEND
};

// One line from the client, line feed already removed.
Request parse_request(std::string_view line);

}  // namespace dorlix::inputd
