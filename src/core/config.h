#pragma once

#include "core/json.h"

#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace dorlix {

class SecretStore;

// Every key with its default, in the order config.json is written.
extern const Json DEFAULT_CONFIG;
// Settings whose values live in the credential store, written to the file as "".
extern const std::vector<std::string> SECRET_KEYS;

// Where a configuration is saved: the file and the credential store beside it.
struct ConfigStorage {
  std::filesystem::path config_path;
  std::filesystem::path data_dir;
  std::shared_ptr<SecretStore> secrets;  // null: secrets stay in the file

  std::mutex save_mutex;  // two saves never interleave
  // What the store is known to hold, so an unchanged secret is not rewritten at every save.
  std::map<std::string, std::string> stored_secrets;
  // The file could not be read at load; it is kept aside before the first save replaces it.
  bool keep_broken_file = false;
  std::set<std::string> warned_in_file;  // one warning per secret kept in the file
};

// The one configuration map, shared by every thread. Readers get copies under a small lock;
// a save writes a snapshot outside it, so disk I/O never holds up a reader.
class Config {
 public:
  Config();  // the defaults, kept in memory only
  explicit Config(Json map, std::shared_ptr<ConfigStorage> storage = nullptr);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  Json get(const std::string& key) const;  // null when absent
  // The value config.json holds (or will hold at the next save), ignoring set_for_run.
  Json get_stored(const std::string& key) const;
  bool contains(const std::string& key) const;

  // The value when present and of the asked type (any number for a numeric type), else fallback.
  std::string get_string(const std::string& key, const std::string& fallback = "") const;
  bool get_bool(const std::string& key, bool fallback) const;
  double get_number(const std::string& key, double fallback) const;
  long long get_int(const std::string& key, long long fallback) const;

  void set(const std::string& key, Json value);
  // A value every reader sees for this run only: save() keeps writing the stored one. A later
  // set() of the same key replaces it.
  void set_for_run(const std::string& key, Json value);
  void erase(const std::string& key);
  // What save() writes: the stored values, without the run-only ones.
  Json snapshot() const;

  // Writes the whole map to config.json (temporary file + rename) and the secrets to the store.
  // Throws std::runtime_error on a write failure; in-memory configurations have nothing to write.
  void save();
  // A user's choice: set it at once and save; a failed save is logged and the choice stays.
  void set_and_save(const std::string& key, Json value);

  const std::shared_ptr<ConfigStorage>& storage() const { return storage_; }

 private:
  const Json* find_locked(const std::string& key) const;

  mutable std::mutex mutex_;
  Json map_;
  Json run_only_ = Json::object();
  std::shared_ptr<ConfigStorage> storage_;
};

// Loads config.json over the defaults (never fails: an unreadable file yields the defaults) and
// fills empty secrets from the store.
std::unique_ptr<Config> load_config(std::shared_ptr<ConfigStorage> storage);
void save_config(Config& cfg);

}  // namespace dorlix
