#pragma once

#include <optional>
#include <string>

namespace dorlix {

// Asks the audio layer whether the default input device takes `sample_rate` Hz, one channel,
// 16-bit samples. Returns the reason when it does not.
std::optional<std::string> check_default_input(int sample_rate);

}  // namespace dorlix
