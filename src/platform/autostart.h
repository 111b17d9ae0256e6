#pragma once

#include <filesystem>
#include <string>

namespace dorlix {

// This user's XDG autostart entry: $XDG_CONFIG_HOME/autostart/dorlix.desktop, or under
// ~/.config when XDG_CONFIG_HOME is unset or relative.
std::filesystem::path autostart_file();

// Writes the entry, starting `program` (by default the running binary) at login, or removes it.
// False with the reason in `error` (when given) if the file cannot be written or removed.
bool set_autostart(bool enabled, std::string* error, const std::filesystem::path& program = {});

// The autostart entry's Exec value for a program path: quoted as desktop entries require when
// it holds spaces or other reserved characters.
std::string desktop_exec_value(const std::string& program);

}  // namespace dorlix
