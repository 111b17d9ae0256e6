#pragma once

#include <string>

namespace dorlix {

class Config;
class StatusDisplay;

// The controller's style choice: stores `cleanup_prompt_id`, saves (a failed save is logged and
// the choice stays), and tells the user whether the style is in effect. `status` may be null.
void set_cleanup_prompt(Config& cfg, StatusDisplay* status, const std::string& style_id);

// Flips `cleanup`, saves the same way and shows the new state. Returns the new value.
bool toggle_cleanup(Config& cfg, StatusDisplay* status);

}  // namespace dorlix
