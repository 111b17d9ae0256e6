#pragma once

#include <nlohmann/json.hpp>

namespace dorlix {

// Key order matters everywhere we persist JSON (config.json, index.jsonl, payloads).
using Json = nlohmann::ordered_json;

// Serialises the way the program's files expect: non-ASCII kept as is, invalid UTF-8 replaced
// instead of throwing halfway through a write.
inline std::string dump_json(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dorlix
