#pragma once

#include <cstdint>
#include <string>

namespace dorlix {

// The X-style name of a key symbol ("Control_L", "a", "Cyrillic_em"); empty for none. Qt key
// events carry it as their native virtual key.
std::string keysym_name(std::uint32_t keysym);

}  // namespace dorlix
