#pragma once

#include <string>
#include <string_view>

namespace dorlix {

// The few behaviours that differ by operating system ask here instead of testing macros.
bool is_macos();

// The system and its package architecture, "linux-amd64" here: the member of the update feed
// that names this system's package.
std::string package_platform();

// The Debian architecture name for a kernel machine name ("x86_64" -> "amd64"); unknown names
// pass through unchanged.
std::string debian_arch(std::string_view machine);

}  // namespace dorlix
