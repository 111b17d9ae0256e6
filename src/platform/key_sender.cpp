#include "platform/key_sender.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace dorlix {

bool submit_with_modifier(std::string_view auto_submit_key) {
  std::string key(auto_submit_key);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key == "ctrl+enter" || key == "ctrl_enter";
}

}  // namespace dorlix
