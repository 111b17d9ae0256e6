/*
 * Decides where the program keeps its data and brings old data over. resolve_data_dir() tries the
 * override, the source tree, a portable folder and the user's data folder in that order, and
 * derives the config and log paths from the first that applies. migrate_old_data() copies into the
 * chosen folder, so it has to run after that choice and before a first config.json is written
 * there.
 */
#include "core/paths.h"

#include "core/console.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace dorlix {

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

DataPaths resolve_data_dir(const fs::path& app_dir, bool packaged, const EnvLookup& env) {
  DataPaths paths;
  paths.app_dir = app_dir;
  auto finish = [&](fs::path dir) {
    paths.data_dir = std::move(dir);
    paths.config_path = paths.data_dir / "config.json";
    paths.log_path = paths.data_dir / "dorlix.log";
    return paths;
  };

  if (auto forced = env("DORLIX_DATA_DIR"); forced && !forced->empty()) {
    fs::create_directories(*forced);
    // Made absolute so that a later change of working directory does not move the data.
    return finish(fs::absolute(*forced));
  }
  if (!packaged) return finish(app_dir);

  std::error_code ec;
  if (fs::exists(app_dir / "config.json", ec)) {
    // Writability is tested by really creating a file. The inner block closes it before removal,
    // and both steps must succeed for portable mode.
    const fs::path probe = app_dir / ".write-test";
    bool writable = false;
    {
      std::ofstream out(probe);
      writable = static_cast<bool>(out);
    }
    if (writable && fs::remove(probe, ec) && !ec) {
      paths.portable = true;
      return finish(app_dir);
    }
  }

  fs::path base;
  // A relative value is ignored, as the XDG rules ask: "/data" gives /data/Dorlix, while "data"
  // falls through to HOME.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    base = *xdg;
  } else {
    auto home = env("HOME");
    base = fs::path(home && !home->empty() ? *home : ".") / ".local" / "share";
  }
  fs::path dir = base / "Dorlix";
  // The start-up's last-resort handler prints this line, so it names the folder and the reason.
  std::error_code made;
  fs::create_directories(dir, made);
  if (made) throw std::runtime_error("cannot create the data folder " + dir.string() + ": " + made.message());
  return finish(dir);
}

std::vector<fs::path> migration_candidates(const EnvLookup&) {
  // Earlier versions ran only on Windows and macOS; a Linux machine has nothing to carry over.
  return {};
}

std::vector<std::string> migrate_old_data(const fs::path& data_dir, const std::vector<fs::path>& candidates) {
  std::error_code ec;
  // A config already in place ends the migration, so later starts do not copy again.
  if (fs::exists(data_dir / "config.json", ec)) return {};
  for (const auto& folder : candidates) {
    if (!fs::is_directory(folder, ec) || !fs::exists(folder / "config.json", ec)) continue;
    std::vector<std::string> copied;
    for (const char* item : {"config.json", "dictations", "transcripts"}) {
      const fs::path from = folder / item;
      const fs::path to = data_dir / item;
      // An item already present at the target is left as it is.
      if (!fs::exists(from, ec) || fs::exists(to, ec)) continue;
      std::error_code copy_ec;
      if (fs::is_directory(from, ec)) {
        fs::copy(from, to, fs::copy_options::recursive, copy_ec);
      } else {
        fs::copy_file(from, to, copy_ec);
        // A copied file would otherwise carry the time of the copy.
        if (!copy_ec) fs::last_write_time(to, fs::last_write_time(from, ec), ec);
      }
      if (!copy_ec) copied.emplace_back(item);
    }
    // The search ends at the first folder that yielded something; if every copy from it failed,
    // the next one is tried.
    if (!copied.empty()) {
      std::string items;
      for (const auto& c : copied) items += (items.empty() ? "" : ", ") + c;
      console_line("[i] Перенесено дані з " + folder.string() + ": " + items);
      return copied;
    }
  }
  return {};
}

fs::path this_app_dir() {
#ifdef DORLIX_PACKAGED_BUILD
  std::error_code ec;
  // The link names the running executable whatever the working directory is; that directory serves
  // only if the link cannot be read.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
#else
  return fs::path(DORLIX_SOURCE_DIR);
#endif
}

bool this_build_packaged() {
#ifdef DORLIX_PACKAGED_BUILD
  return true;
#else
  return false;
#endif
}

}  // namespace dorlix
