/*
 * Holds the settings map, answers typed reads from it, and loads and saves it as config.json plus
 * a credential store. Loading lays the file over the defaults and then fills empty secrets from
 * the store; saving goes the other way, moving secrets to the store and writing "" in their place.
 * Values set for one run sit in a second map that reads consult first and saves ignore. One mutex
 * guards the two maps, while a separate one in ConfigStorage orders whole saves. What load learned
 * about each secret, kept in stored_secrets, decides what a later save may overwrite.
 */
#include "core/config.h"

#include "core/console.h"
#include "core/log.h"
#include "core/secret_store.h"

#include <QFile>
#include <QSaveFile>

#include <fstream>
#include <limits>
#include <sstream>

namespace dorlix {
namespace {

// These values also serve as the base that load_config overlays, so a key added here shows up for
// users whose older file lacks it.
Json make_default_config() {
  Json replacements = Json::object();
  for (auto [from, to] : std::initializer_list<std::pair<const char*, const char*>>{{"грок", "Groq"},
                                                                                    {"нувел", "NUVEL"},
                                                                                    {"аутріч", "outreach"},
                                                                                    {"фолоуап", "follow-up"},
                                                                                    {"поголені", "povolení"},
                                                                                    {"поголення", "povolení"},
                                                                                    {"лгута", "lhůta"},
                                                                                    {"логута", "lhůta"},
                                                                                    {"жадость", "žádost"},
                                                                                    {"прилога", "příloha"},
                                                                                    {"колаудація", "kolaudace"},
                                                                                    {"становисько", "stanovisko"},
                                                                                    {"ставба", "stavba"},
                                                                                    {"ДПХ", "DPH"}}) {
    replacements[from] = to;
  }
  Json c = Json::object();
  c["hotkey"] = "f8";
  c["language"] = "";
  c["meeting_language"] = "";
  c["upgrade_shown_at"] = 0;
  c["auto_paste"] = true;
  c["cleanup"] = false;
  c["show_overlay"] = true;
  c["engine"] = "groq";
  c["groq_api_key"] = "";
  c["avalon_api_key"] = "";
  c["elevenlabs_api_key"] = "";
  c["deepgram_api_key"] = "";
  // An explicit object, because a default-made Json is null and would be written as null instead
  // of {}. The empty lists use Json::array() for the same reason.
  c["engine_models"] = Json::object();
  c["stt_model"] = "whisper-large-v3";
  c["cleanup_model"] = "llama-3.3-70b-versatile";
  c["sample_rate"] = 16000;
  c["min_seconds"] = 0.4;
  c["max_seconds"] = 300;
  c["vocabulary"] = "NUVEL, Nuvel.systems, Dorlix, Holmtrek, ICP, BANT, outreach, follow-up, demo, LinkedIn, Telegram, "
                    "Whisper, Groq, Claude";
  c["beep_sounds"] = true;
  c["vad_enabled"] = true;
  c["vad_threshold"] = 180;
  c["vad_pad_ms"] = 150;
  c["vad_collapse_gap_s"] = 0.0;
  c["recover_interrupted"] = true;
  c["toggle_hotkey"] = "right ctrl";
  c["cancel_hotkey"] = "esc";
  c["meeting_hotkey"] = "";
  c["double_tap_lock"] = true;
  c["always_on_microphone"] = true;
  c["mic_idle_close_s"] = 30;
  c["preroll_ms"] = 300;
  c["remove_fillers"] = true;
  c["collapse_stutters"] = true;
  c["custom_fillers"] = Json::array();
  c["append_trailing_space"] = false;
  // A brace list of plain strings becomes a JSON array. A list made up of two-item pairs that
  // start with a string would become an object instead.
  c["custom_words"] = {"Nuvel.systems", "NUVEL",     "Holmtrek", "BANT",   "ICP",      "LinkedIn",
                       "Telegram",      "Groq",      "Whisper",  "Claude", "povolení", "stanovisko",
                       "rozhodnutí",    "kolaudace", "hygiena",  "stavba", "šatna"};
  c["word_correction_threshold"] = 0.22;
  c["cleanup_prompt_id"] = "clean";
  c["cleanup_prompts"] = Json::object();
  c["replacements"] = replacements;
  c["paste_delay_ms"] = 120;
  c["paste_delay_after_ms"] = 120;
  c["auto_submit"] = false;
  c["auto_submit_key"] = "enter";
  c["send_it_enabled"] = true;
  c["send_commands"] = Json::array();
  c["auto_update_check"] = true;
  c["update_url"] = "";
  c["update_skip_version"] = "";
  c["webhook_url"] = "";
  c["webhook_secret"] = "";
  c["webhook_max_body"] = 9500000;
  c["cloud_sync_enabled"] = false;
  c["cloud_token"] = "";
  c["cloud_url"] = "";
  c["startup_notice"] = true;
  c["call_detect_enabled"] = true;
  c["call_detect_ignored"] = Json::array();
  // Ours, after the design's keys: start at login through the user's XDG autostart folder.
  c["autostart"] = false;
  // A dictation that failed for the network is sent again by itself once the network is back.
  c["auto_retry_failed"] = true;
  return c;
}

// A number or other odd type counts as not empty, so load_config leaves it alone rather than
// replacing it from the store.
bool is_empty_secret(const Json& value) {
  return value.is_null() || (value.is_string() && value.get<std::string>().empty());
}

}  // namespace

// Built during static initialisation, whose order across source files is not fixed, so a static
// object elsewhere must not read it in its constructor.
const Json DEFAULT_CONFIG = make_default_config();
const std::vector<std::string> SECRET_KEYS = {"groq_api_key",     "avalon_api_key", "elevenlabs_api_key",
                                              "deepgram_api_key", "cloud_token",    "webhook_secret"};

Config::Config() : map_(DEFAULT_CONFIG) {}

Config::Config(Json map, std::shared_ptr<ConfigStorage> storage) : map_(std::move(map)), storage_(std::move(storage)) {
  // A map that is not an object could not be searched by key, so the defaults take its place. An
  // object is taken as it comes, without adding missing defaults; that merge is done in
  // load_config.
  if (!map_.is_object()) map_ = DEFAULT_CONFIG;
}

// The caller must hold mutex_ and finish with the pointer before releasing it, since another
// thread's set or erase can invalidate it. A run-only value hides the stored one, even when it is
// null.
const Json* Config::find_locked(const std::string& key) const {
  if (auto it = run_only_.find(key); it != run_only_.end()) return &*it;
  if (auto it = map_.find(key); it != map_.end()) return &*it;
  return nullptr;
}

Json Config::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const Json* value = find_locked(key);
  // An absent key and a key stored as null both come back as null; contains tells them apart.
  return value ? *value : Json();
}

Json Config::get_stored(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  return it == map_.end() ? Json() : *it;
}

bool Config::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return find_locked(key) != nullptr;
}

std::string Config::get_string(const std::string& key, const std::string& fallback) const {
  std::lock_guard lock(mutex_);
  const Json* value = find_locked(key);
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

bool Config::get_bool(const std::string& key, bool fallback) const {
  std::lock_guard lock(mutex_);
  const Json* value = find_locked(key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

double Config::get_number(const std::string& key, double fallback) const {
  std::lock_guard lock(mutex_);
  const Json* value = find_locked(key);
  return value && value->is_number() ? value->get<double>() : fallback;
}

long long Config::get_int(const std::string& key, long long fallback) const {
  std::lock_guard lock(mutex_);
  const Json* it = find_locked(key);
  if (!it || !it->is_number()) return fallback;
  // Integers skip the double path, which would round a value such as 9007199254740993 to
  // 9007199254740992.
  if (!it->is_number_float()) return it->get<long long>();
  // A hand-edited 1e30 would make the conversion undefined; it reads as the nearest we can hold.
  const double value = it->get<double>();
  // The largest long long is 2^63 - 1, which a double cannot hold exactly, so the upper test
  // compares with 2^63 using >=. The lower bound -2^63 is exact and fits, hence the plain < there.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (value >= limit) return std::numeric_limits<long long>::max();
  if (value < -limit) return std::numeric_limits<long long>::min();
  // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<long long>(value);
}

void Config::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  // A choice made now outranks a stand-in for this run.
  run_only_.erase(key);
  map_[key] = std::move(value);
}

// Leaves map_ untouched, so a key known only here appears in get and contains but not in
// get_stored, snapshot or the file.
void Config::set_for_run(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  run_only_[key] = std::move(value);
}

// Removes the key for this process and from the next saved file, but load_config starts from the
// defaults, so a key that has one returns with it at the next start. For a secret, save skips a
// missing key and the store keeps its value.
void Config::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  run_only_.erase(key);
  map_.erase(key);
}

Json Config::snapshot() const {
  std::lock_guard lock(mutex_);
  return map_;
}

// set releases mutex_ before save takes it again through snapshot; the mutex is not recursive, so
// holding it across both would deadlock.
void Config::set_and_save(const std::string& key, Json value) {
  set(key, std::move(value));
  try {
    save();
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->error("save_config failed: {}", e.what());
  }
}

void Config::save() {
  if (!storage_) return;
  ConfigStorage& st = *storage_;
  std::lock_guard save_lock(st.save_mutex);
  // Taken after save_mutex is held. If it were taken before, a thread that waited for the lock
  // could write its older copy over a newer save.
  Json out = snapshot();

  bool secret_in_file = false;
  for (const auto& key : SECRET_KEYS) {
    if (!out.contains(key)) continue;
    const Json& raw = out[key];
    std::string value = raw.is_string() ? raw.get<std::string>() : "";
    if (!raw.is_string() && !raw.is_null()) continue;  // not ours to interpret; written as is
    auto known = st.stored_secrets.find(key);
    const bool was_read = known != st.stored_secrets.end();
    // A secret loaded as "abc" and still "abc" is not written again, and the file gets "". Changed
    // to "xyz" it no longer matches, so it goes to the store first and is blanked in the file only
    // if that worked.
    bool in_store = was_read && known->second == value;
    // A store that did not answer at load may still hold the user's key: an empty value here
    // means "unknown", and writing it would delete that key.
    if (!was_read && value.empty()) in_store = true;
    if (!in_store && st.secrets) {
      auto status = st.secrets->write(key, value);
      in_store = status == SecretStore::Status::Ok;
      if (in_store) st.stored_secrets[key] = value;
    }
    if (in_store || value.empty()) {
      out[key] = "";
    } else {
      // No store answered: losing the key would be worse than keeping it in a private file.
      secret_in_file = true;
      // insert reports true the first time a key is added, so repeated saves do not repeat the
      // warning.
      if (st.warned_in_file.insert(key).second)
        logger(LOG_MAIN)->warn("credential store unavailable: {} stays in config.json (mode 0600)", key);
    }
  }

  const QString path = QString::fromStdString(st.config_path.string());
  if (st.keep_broken_file && QFile::exists(path)) {
    // The file we could not read may still hold settings a person can recover by hand.
    const QString aside = path + ".broken";
    // QFile::copy refuses to overwrite, so a copy left from an earlier occasion has to go first.
    QFile::remove(aside);
    if (!QFile::copy(path, aside)) {
      logger(LOG_MAIN)->warn("could not keep unreadable config.json aside as {}", aside.toStdString());
    }
  }

  // QSaveFile writes to a temporary file and replaces the real one at commit, so a failure at any
  // step before that leaves the previous config.json as it was.
  QSaveFile file(path);
  const std::string text = dump_json(out, 2);
  bool ok = file.open(QIODevice::WriteOnly);
  // Permissions are narrowed before the first byte is written, so a secret is not sitting in a
  // file that others can read, even briefly.
  if (ok && secret_in_file) ok = file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (ok) ok = file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
  if (ok) ok = file.commit();
  if (!ok) {
    // The error and its text are read before cancelWriting, which can replace them.
    const auto error = file.error();
    const std::string message = file.errorString().toStdString();
    file.cancelWriting();
    if (error == QFileDevice::PermissionsError || error == QFileDevice::OpenError) {
      console_line("[!] Немає прав запису в " + st.data_dir.string());
      console_line("    Перенеси папку з Program Files у, наприклад, C:\\Dorlix");
    }
    throw std::runtime_error("config.json: " + message);
  }
  // Cleared only after a successful commit: if the save failed, the unreadable file is still in
  // place and the next attempt must set it aside again.
  st.keep_broken_file = false;
}

void save_config(Config& cfg) { cfg.save(); }

// The storage pointer must not be null, though its secrets member may be. Problems with the file
// are reported on the console and do not reach the caller as exceptions.
std::unique_ptr<Config> load_config(std::shared_ptr<ConfigStorage> storage) {
  Json map = DEFAULT_CONFIG;
  std::error_code ec;
  if (std::filesystem::exists(storage->config_path, ec)) {
    try {
      std::ifstream in(storage->config_path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot open " + storage->config_path.string());
      std::stringstream buffer;
      buffer << in.rdbuf();
      // Checked on the raw text, before the parser builds a value from it.
      if (!json_nesting_within(buffer.str())) throw std::runtime_error("nested too deeply");
      Json file = Json::parse(buffer.str());
      if (!file.is_object()) throw std::runtime_error("top level is not a JSON object");
      // The overlay is one level deep: a file with its own "replacements" object replaces the
      // default one whole, rather than adding to it. Keys without a default are kept and written
      // back at the next save.
      for (auto& [key, value] : file.items()) map[key] = value;
    } catch (const std::exception& e) {
      console_line(std::string("[!] Не вдалося прочитати config.json (") + e.what() + "), використовую дефолти.");
      map = DEFAULT_CONFIG;
      storage->keep_broken_file = true;
    }
  }
  // Secrets come from the store also when the file was unreadable: the next save would
  // otherwise write the empty default over the stored key.
  if (storage->secrets) {
    for (const auto& key : SECRET_KEYS) {
      // A secret typed into the file by hand wins over the stored one. It is not recorded in
      // stored_secrets, so the next save sends it to the store and blanks it in the file.
      if (!is_empty_secret(map.value(key, Json()))) continue;
      std::string value;
      // The result has three outcomes for save. Ok records the value, NotFound records "", and any
      // other status records nothing, which save reads as "unknown" so that an empty setting does
      // not overwrite a key the store may still hold.
      auto status = storage->secrets->read(key, value);
      if (status == SecretStore::Status::Ok) {
        storage->stored_secrets[key] = value;
        if (!value.empty()) map[key] = value;
      } else if (status == SecretStore::Status::NotFound) {
        storage->stored_secrets[key] = "";
      }
    }
  }
  return std::make_unique<Config>(std::move(map), std::move(storage));
}

}  // namespace dorlix
