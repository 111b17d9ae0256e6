#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

// A kind of meeting and the system prompt its summary is written after.
struct SummaryRecipe {
  std::string key;
  std::string label;  // as the meeting window lists it
  std::string prompt;
};

extern const char* const _TONE_HEADER;
// Questions asked while a meeting runs.
extern const char* const ASK_PROMPT;
// Questions across the archive of meetings.
extern const char* const ARCHIVE_ASK_PROMPT;

// SUMMARY_RECIPES, in the order the window shows them; "default" first.
const std::vector<SummaryRecipe>& summary_recipes();
// Nothing for a key the table lacks.
const SummaryRecipe* find_summary_recipe(std::string_view key);

}  // namespace dorlix
