#pragma once

#include "core/json.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dorlix {

class Config;

// A value the settings window holds for a configuration key until it is saved.
struct BoundValue {
  enum class Kind { str = 1, boolean, number };
  Kind kind = Kind::str;
  Json value;
};

// Keys in the order their sections registered them.
using BoundValues = std::vector<std::pair<std::string, BoundValue>>;

// "a = b" lines into a map: split at the first "=", both sides trimmed, no "=" or an empty left
// side skipped, a later line wins.
Json parse_replacements(const std::string& text);
// One entry per non-empty trimmed line.
Json parse_custom_words(const std::string& text);

// Writes every bound value into `cfg` in order, converting as the window's rules say. Throws
// UserError with the reason on the first value that does not convert; values before it stay
// written in memory, nothing is saved to disk here.
void apply_bound_values(Config& cfg, const BoundValues& values);

}  // namespace dorlix
