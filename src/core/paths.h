#pragma once

#include "core/version.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dorlix {

struct DataPaths {
  std::filesystem::path app_dir;
  std::filesystem::path data_dir;
  std::filesystem::path config_path;
  std::filesystem::path log_path;
  bool portable = false;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_env(const std::string& name);

// Picks the data folder. A development build keeps its data in the source tree; a packaged one
// runs portable when config.json lies beside the program in a writable folder, else uses
// $XDG_DATA_HOME/Dorlix or ~/.local/share/Dorlix. DORLIX_DATA_DIR overrides both (tests,
// several development instances). Throws when the folder cannot be created.
DataPaths resolve_data_dir(const std::filesystem::path& app_dir, bool packaged, const EnvLookup& env = process_env);

// Folders an earlier installation kept its data in, in the order they are tried (none on Linux).
std::vector<std::filesystem::path> migration_candidates(const EnvLookup& env = process_env);

// Copies config.json, dictations and transcripts of the first old folder that has a config into
// an empty data folder; returns the items copied. Never moves or deletes old data.
std::vector<std::string> migrate_old_data(const std::filesystem::path& data_dir,
                                          const std::vector<std::filesystem::path>& candidates);

// APP_DIR of this build: the source tree, or the folder of the running executable when packaged.
std::filesystem::path this_app_dir();
bool this_build_packaged();

}  // namespace dorlix
