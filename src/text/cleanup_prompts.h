#pragma once

#include <string>
#include <vector>

namespace dorlix {

class Config;

// A built-in clean-up style: its id, the name shown in menus and the model's instructions.
struct CleanupStyle {
  std::string id;
  std::string name;
  std::string prompt;
};

// The six built-in styles, in menu order.
extern const std::vector<CleanupStyle> CLEANUP_PROMPTS;
inline constexpr const char* DEFAULT_PROMPT_ID = "clean";
// The rules shared by every built-in style except "raw".
extern const std::vector<std::string> _PROMPT_COMMON_RULES;

struct CleanupStyleEntry {
  std::string id;
  std::string name;
};

// Instructions of the style named by `cleanup_prompt_id`; a user style (`cleanup_prompts`)
// wins over a built-in one of the same id, an unknown id falls back to "clean".
std::string get_cleanup_prompt(const Config& cfg);

// Built-in styles first (a user style of the same id renames one in place), then user styles.
std::vector<CleanupStyleEntry> list_cleanup_prompts(const Config& cfg);

// Removes what models add around an answer: a leading <think> block, zero-width characters and
// an echoed <transcript> wrapper.
std::string _strip_llm_artifacts(const std::string& text);

}  // namespace dorlix
