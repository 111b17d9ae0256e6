#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace dorlix {

// Key order matters everywhere we persist JSON (config.json, index.jsonl, payloads).
using Json = nlohmann::ordered_json;

// Serialises the way the program's files expect: non-ASCII kept as is, invalid UTF-8 replaced
// instead of throwing halfway through a write.
inline std::string dump_json(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// One line with ", " between members and ": " after names, the layout receivers and the history
// index share. `ascii` writes every non-ASCII character as \u escapes (surrogate pairs beyond the
// BMP) for services that want a pure-ASCII body.
inline void append_json_spaced(std::string& out, const Json& value, bool ascii = false) {
  auto scalar = [ascii](const Json& v) { return v.dump(-1, ' ', ascii, Json::error_handler_t::replace); };
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += scalar(Json(key));
      out += ": ";
      append_json_spaced(out, item, ascii);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      append_json_spaced(out, item, ascii);
    }
    out += ']';
  } else {
    out += scalar(value);
  }
}

inline std::string dump_json_spaced(const Json& value, bool ascii = false) {
  std::string out;
  append_json_spaced(out, value, ascii);
  return out;
}

// Our files nest a few levels at most. Copying or writing a value recurses once per level, so a
// file of a few hundred kilobytes of "[" would overflow the stack; such text is refused unread.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// True when no array or object in the text lies deeper than `max_depth`. Brackets inside strings
// do not count; the text need not be valid JSON.
inline bool json_nesting_within(std::string_view text, std::size_t max_depth = JSON_MAX_DEPTH) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace dorlix
