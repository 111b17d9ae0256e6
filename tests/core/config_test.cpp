/*
 * Checks the default settings, typed reads, and what a load followed by a save does to config.json
 * and to the secret store. Most tests write a file into a temporary folder, load it through a
 * ConfigStorage, change or save the Config, and read the file back from disk. The in-memory store
 * belongs to the fixture and outlives each Config, so a second load behaves like a restart. Its
 * available flag decides whether secrets go to the store or stay in the file.
 */
#include "core/config.h"

#include "core/log.h"
#include "support/fake_secret_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <thread>

using dorlix::Config;
using dorlix::ConfigStorage;
using dorlix::DEFAULT_CONFIG;
using dorlix::Json;
using dorlix::test::MemorySecretStore;
using dorlix::test::read_file;
using dorlix::test::TempDir;
using dorlix::test::write_file;

namespace {

// Follows the object's own iteration order, so comparing two results checks the order of keys as
// well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConfigStorage> storage() { return storage_in(dir); }
  // Takes the folder as a parameter so that one test can use several, all sharing the fixture's
  // single secret store.
  std::shared_ptr<ConfigStorage> storage_in(const TempDir& where) {
    auto st = std::make_shared<ConfigStorage>();
    st->config_path = where / "config.json";
    st->data_dir = where.path();
    st->secrets = secrets;
    return st;
  }
  // Parses what is on disk, so it shows what a save wrote and not what a Config holds in memory.
  Json file_json() { return Json::parse(read_file(dir / "config.json")); }

  TempDir dir;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
};

}  // namespace

TEST(ConfigDefaults, OrderAndPlatformDefaults) {
  // This is also the order in which a save writes the keys, so a new default has to be entered
  // here at the same position as in DEFAULT_CONFIG.
  const std::vector<std::string> order = {"hotkey",
                                          "language",
                                          "meeting_language",
                                          "upgrade_shown_at",
                                          "auto_paste",
                                          "cleanup",
                                          "show_overlay",
                                          "engine",
                                          "groq_api_key",
                                          "avalon_api_key",
                                          "elevenlabs_api_key",
                                          "deepgram_api_key",
                                          "engine_models",
                                          "stt_model",
                                          "cleanup_model",
                                          "sample_rate",
                                          "min_seconds",
                                          "max_seconds",
                                          "vocabulary",
                                          "beep_sounds",
                                          "vad_enabled",
                                          "vad_threshold",
                                          "vad_pad_ms",
                                          "vad_collapse_gap_s",
                                          "recover_interrupted",
                                          "toggle_hotkey",
                                          "cancel_hotkey",
                                          "meeting_hotkey",
                                          "double_tap_lock",
                                          "always_on_microphone",
                                          "mic_idle_close_s",
                                          "preroll_ms",
                                          "remove_fillers",
                                          "collapse_stutters",
                                          "custom_fillers",
                                          "append_trailing_space",
                                          "custom_words",
                                          "word_correction_threshold",
                                          "cleanup_prompt_id",
                                          "cleanup_prompts",
                                          "replacements",
                                          "paste_delay_ms",
                                          "paste_delay_after_ms",
                                          "auto_submit",
                                          "auto_submit_key",
                                          "send_it_enabled",
                                          "send_commands",
                                          "auto_update_check",
                                          "update_url",
                                          "update_skip_version",
                                          "webhook_url",
                                          "webhook_secret",
                                          "webhook_max_body",
                                          "cloud_sync_enabled",
                                          "cloud_token",
                                          "cloud_url",
                                          "startup_notice",
                                          "call_detect_enabled",
                                          "call_detect_ignored",
                                          "autostart",
                                          "auto_retry_failed"};
  EXPECT_EQ(keys_of(DEFAULT_CONFIG), order);
  EXPECT_EQ(DEFAULT_CONFIG["hotkey"], "f8");
  EXPECT_EQ(DEFAULT_CONFIG["meeting_hotkey"], "");
  EXPECT_EQ(DEFAULT_CONFIG["autostart"], false);
  EXPECT_EQ(DEFAULT_CONFIG["auto_retry_failed"], true);
  EXPECT_FALSE(DEFAULT_CONFIG.contains("paste_terminal_classes"));
  // The type needs its own check because a JSON 0 and 0.0 compare equal, yet they are written to
  // the file differently.
  EXPECT_TRUE(DEFAULT_CONFIG["min_seconds"].is_number_float());
  EXPECT_TRUE(DEFAULT_CONFIG["vad_collapse_gap_s"].is_number_float());
  EXPECT_EQ(DEFAULT_CONFIG["replacements"].size(), 14u);
  EXPECT_EQ(keys_of(DEFAULT_CONFIG["replacements"]).front(), "грок");
  EXPECT_EQ(DEFAULT_CONFIG["custom_words"].size(), 17u);
}

TEST(ConfigAccess, TypedReadsFallBackOnWrongTypes) {
  // A value of the wrong type yields the fallback instead of a conversion: the bool b read as a
  // string gives "fb". Between numbers there is conversion: 5 reads as 5.0, and 2.7 read as an
  // integer loses its fraction and gives 2.
  Config cfg(Json{{"a", "text"}, {"b", true}, {"n", 2.7}, {"i", 5}, {"z", nullptr}});
  EXPECT_EQ(cfg.get_string("a"), "text");
  EXPECT_EQ(cfg.get_string("b", "fb"), "fb");
  EXPECT_TRUE(cfg.get_bool("b", false));
  EXPECT_FALSE(cfg.get_bool("a", false));
  EXPECT_DOUBLE_EQ(cfg.get_number("i", 0), 5.0);
  EXPECT_EQ(cfg.get_int("n", 0), 2);
  EXPECT_EQ(cfg.get_int("missing", 7), 7);
  // A stored null and a missing key look the same through get(), so a caller cannot tell them
  // apart this way.
  EXPECT_TRUE(cfg.get("z").is_null());
  EXPECT_TRUE(cfg.get("missing").is_null());
}

TEST_F(ConfigFileTest, FirstStartWritesEveryDefaultInOrder) {
  // No file exists yet, so the load yields the defaults and the save creates the file.
  auto cfg = dorlix::load_config(storage());
  cfg->save();
  const std::string text = read_file(dir / "config.json");
  // The raw text is compared here because parsing would hide the indentation, the key order,
  // escaped letters and the difference between 0.0 and 0.
  EXPECT_EQ(text.rfind("{\n  \"hotkey\": \"f8\",\n  \"language\": \"\",", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("\"грок\": \"Groq\""), std::string::npos) << "non-ASCII must be written as is";
  EXPECT_NE(text.find("\"min_seconds\": 0.4,"), std::string::npos);
  EXPECT_NE(text.find("\"vad_collapse_gap_s\": 0.0,"), std::string::npos);
  EXPECT_EQ(file_json(), DEFAULT_CONFIG);
}

TEST_F(ConfigFileTest, HotkeyOnlyFileIsSavedBackWithEveryKey) {
  write_file(dir / "config.json", R"({"hotkey": "f9"})");
  auto cfg = dorlix::load_config(storage());
  EXPECT_EQ(cfg->get_string("hotkey"), "f9");
  EXPECT_EQ(cfg->get_string("stt_model"), "whisper-large-v3");
  cfg->save();
  Json saved = file_json();
  // The keys missing from the file were filled in at load, so the save writes the full set in
  // default order.
  EXPECT_EQ(keys_of(saved), keys_of(DEFAULT_CONFIG));
  EXPECT_EQ(saved["hotkey"], "f9");
}

TEST_F(ConfigFileTest, UnknownKeysSurviveInFileOrderAfterDefaults) {
  // hotkey is a known key and returns to its default position, although it stands between the two
  // unknown ones. zeta and alpha follow the defaults in file order, and a key set at run time
  // comes last.
  write_file(dir / "config.json", R"({"zeta": 1, "hotkey": "f7", "alpha": {"x": [1, 2]}})");
  auto cfg = dorlix::load_config(storage());
  cfg->set("added_later", "v");
  cfg->save();
  // The second save shows that repeated saving neither duplicates nor reorders the unknown keys.
  cfg->save();
  auto keys = keys_of(file_json());
  ASSERT_EQ(keys.size(), DEFAULT_CONFIG.size() + 3);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"zeta", "alpha", "added_later"}));
  EXPECT_EQ(file_json()["alpha"], (Json{{"x", {1, 2}}}));
}

TEST_F(ConfigFileTest, OverlayIsShallow) {
  // A top-level value from the file replaces the default as a whole. The empty object therefore
  // removes all default replacements, null stays null, and engine_models ends up with its groq
  // entry alone.
  write_file(dir / "config.json", R"({"replacements": {}, "custom_words": null, "engine_models": {"groq": "m"}})");
  auto cfg = dorlix::load_config(storage());
  EXPECT_EQ(cfg->get("replacements"), Json::object()) << "default rules must not be merged back";
  EXPECT_TRUE(cfg->get("custom_words").is_null());
  EXPECT_EQ(cfg->get("engine_models"), (Json{{"groq", "m"}}));
}

TEST_F(ConfigFileTest, UnreadableFileGivesDefaultsAndIsKeptAsideAtTheNextSave) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Valid JSON, but copying a value nested this deep would overflow the stack.
  const std::string deep = "{\"hotkey\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The array and the string are valid JSON but not objects, and they are handled like a broken
  // file. The last case parses as an object and is refused for its depth.
  for (const Case& c : {Case{"invalid", "{\"hotkey\": \"f9\", oops"}, Case{"array", "[1, 2]"}, Case{"string", "\"f9\""},
                        Case{"empty", ""}, Case{"nested too deeply", deep}}) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so a .broken file from an earlier one cannot satisfy the check
    // below.
    TempDir d;
    write_file(d / "config.json", c.content);
    testing::internal::CaptureStdout();
    auto cfg = dorlix::load_config(storage_in(d));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[!] Не вдалося прочитати config.json ("), std::string::npos) << out;
    EXPECT_NE(out.find("), використовую дефолти."), std::string::npos) << out;
    EXPECT_EQ(cfg->snapshot(), DEFAULT_CONFIG);
    EXPECT_EQ(read_file(d / "config.json"), c.content) << "load never touches the file";
    // The load left the bad file in place; this save puts its content into config.json.broken and
    // then writes the defaults, so the user's text is not lost.
    cfg->save();
    EXPECT_EQ(read_file(d / "config.json.broken"), c.content);
    EXPECT_EQ(Json::parse(read_file(d / "config.json")), DEFAULT_CONFIG);
  }
}

TEST_F(ConfigFileTest, WholeNumberReadsOfHugeValuesStopAtTheLimits) {
  // 1e30 is far above the largest long long, about 9.2e18, and converting such a double directly
  // is undefined in C++. The read has to clamp first, at both ends. 300.9 is in range and just
  // loses its fraction.
  write_file(dir / "config.json", R"({"vad_threshold": 1e30, "vad_pad_ms": -1e300, "preroll_ms": 300.9})");
  auto cfg = dorlix::load_config(storage());
  EXPECT_EQ(cfg->get_int("vad_threshold", 0), std::numeric_limits<long long>::max());
  EXPECT_EQ(cfg->get_int("vad_pad_ms", 0), std::numeric_limits<long long>::min());
  EXPECT_EQ(cfg->get_int("preroll_ms", 0), 300);
}

TEST_F(ConfigFileTest, FileThatCannotBeOpenedGivesDefaults) {
  // A folder with the file's name exists but cannot be read as a file. Unlike removed permissions,
  // this also fails for root.
  std::filesystem::create_directory(dir / "config.json");
  testing::internal::CaptureStdout();
  auto cfg = dorlix::load_config(storage());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[!] Не вдалося прочитати config.json"), std::string::npos);
  EXPECT_EQ(cfg->snapshot(), DEFAULT_CONFIG);
}

TEST_F(ConfigFileTest, SecretInFileMovesToStoreAndIsReadBack) {
  // The load uses secrets found in the file at once; the save then moves them to the store and
  // leaves empty strings in the file. The inner block destroys the first Config, so the second can
  // get the key from the store alone.
  write_file(dir / "config.json", R"({"groq_api_key": "gsk_live", "webhook_secret": "s3"})");
  {
    auto cfg = dorlix::load_config(storage());
    EXPECT_EQ(cfg->get_string("groq_api_key"), "gsk_live") << "used at once";
    cfg->save();
  }
  Json saved = file_json();
  for (const auto& key : dorlix::SECRET_KEYS) EXPECT_EQ(saved[key], "") << key;
  EXPECT_EQ(secrets->entries["groq_api_key"], "gsk_live");
  EXPECT_EQ(secrets->entries["webhook_secret"], "s3");

  auto again = dorlix::load_config(storage());
  EXPECT_EQ(again->get_string("groq_api_key"), "gsk_live");
  // The counter is read after the second load, so the comparison covers just the save that
  // follows.
  const int writes = secrets->writes;
  again->save();
  EXPECT_EQ(secrets->writes, writes) << "unchanged secrets are not rewritten";

  again->set("groq_api_key", "");
  again->save();
  EXPECT_EQ(secrets->entries.count("groq_api_key"), 0u) << "an empty value removes the entry";
}

TEST_F(ConfigFileTest, UnreadableFileStillKeepsStoredSecrets) {
  // The token is in the store while the file cannot be parsed. Reading secrets must not depend on
  // the file, or the next save would take the default empty token for a removal and erase "tok".
  secrets->entries["cloud_token"] = "tok";
  write_file(dir / "config.json", "not json");
  testing::internal::CaptureStdout();
  auto cfg = dorlix::load_config(storage());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(cfg->get_string("cloud_token"), "tok");
  cfg->save();
  EXPECT_EQ(secrets->entries["cloud_token"], "tok");
}

TEST_F(ConfigFileTest, StoreDownAtLoadNeverDeletesTheKeyWhenItAnswersAgain) {
  secrets->entries["groq_api_key"] = "gsk_kept";
  secrets->entries["webhook_secret"] = "old";
  // The key now loads as "" because it could not be read, not because someone cleared it. A later
  // save has to tell these apart: an empty value set on purpose removes the entry, as the test of
  // moved secrets shows, while an unread one must leave it alone.
  secrets->available = false;
  auto cfg = dorlix::load_config(storage());
  EXPECT_EQ(cfg->get_string("groq_api_key"), "") << "nothing could be read";
  secrets->available = true;

  // Saves an unrelated setting with the store back, which is the moment when an unread key could
  // be overwritten.
  cfg->set_and_save("auto_paste", false);
  EXPECT_EQ(secrets->entries["groq_api_key"], "gsk_kept");
  EXPECT_EQ(file_json()["groq_api_key"], "");

  // A value the user sets meanwhile is still written.
  cfg->set_and_save("webhook_secret", "new");
  EXPECT_EQ(secrets->entries["webhook_secret"], "new");
  EXPECT_EQ(secrets->entries["groq_api_key"], "gsk_kept");
}

TEST_F(ConfigFileTest, WithoutStoreSecretStaysInPrivateFileAndIsNeverLogged) {
  secrets->available = false;
  // The log has its own folder, apart from the config, and is searched both for the secret's
  // value, which must be absent, and for its key name, which must appear once.
  TempDir logs;
  dorlix::setup_logging(logs / "dorlix.log", false);
  write_file(dir / "config.json", R"({"deepgram_api_key": "dg-very-secret"})");
  auto cfg = dorlix::load_config(storage());
  // Two saves, so that a warning repeated on each of them would show up in the log.
  cfg->save();
  cfg->save();
  EXPECT_EQ(file_json()["deepgram_api_key"], "dg-very-secret");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  // The mask drops the file type bits. With the secret in plain text in this file, only its owner
  // may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Pending log lines must be on disk before the file is read, or the searches below could miss
  // them.
  dorlix::flush_logs();
  const std::string log = read_file(logs / "dorlix.log");
  EXPECT_EQ(log.find("dg-very-secret"), std::string::npos);
  auto first = log.find("deepgram_api_key");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("deepgram_api_key", first + 1), std::string::npos) << "one warning, not one per save";
}

TEST_F(ConfigFileTest, SaveIntoFolderWithoutWriteAccessRaisesWithMessage) {
  write_file(dir / "config.json", R"({"hotkey": "f9"})");
  // Loaded while the folder still has its normal permissions, so that the save is the step that
  // fails.
  auto cfg = dorlix::load_config(storage());
  ::chmod(dir.path().c_str(), 0555);
  // Root ignores permission bits; act as an ordinary user for the write.
  const bool as_root = ::geteuid() == 0;
  if (as_root) ASSERT_EQ(::seteuid(65534), 0);
  testing::internal::CaptureStdout();
  EXPECT_THROW(cfg->save(), std::runtime_error);
  const std::string out = testing::internal::GetCapturedStdout();
  // The user is switched back before the expectations, so that the rest of the test does not run
  // with the reduced rights.
  if (as_root) ASSERT_EQ(::seteuid(0), 0);
  EXPECT_NE(out.find("[!] Немає прав запису в " + dir.path().string()), std::string::npos) << out;
  EXPECT_EQ(read_file(dir / "config.json"), R"({"hotkey": "f9"})") << "the old file is untouched";
}

// Each thread sets its own key 20 times, and every call saves the whole file. If an older snapshot
// were written last, some counter would end below 19; if two writes mixed, the file would not
// parse.
TEST_F(ConfigFileTest, ConcurrentSavesNeverInterleave) {
  auto cfg = dorlix::load_config(storage());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) cfg->set_and_save("counter_" + std::to_string(t), i);
    });
  }
  for (auto& t : threads) t.join();
  Json saved = file_json();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(saved["counter_" + std::to_string(t)], 19);
}

TEST_F(ConfigFileTest, RunOnlyValueIsReadButNeverSaved) {
  write_file(dir / "config.json", R"({"engine": "dorlix"})");
  auto cfg = dorlix::load_config(storage());
  // The run value sits over the stored one: get_string() sees "groq", while get_stored() and later
  // saves still see "dorlix". An ordinary set must drop this cover, or the user's new choice would
  // be saved but not take effect until a restart.
  cfg->set_for_run("engine", "groq");
  EXPECT_EQ(cfg->get_string("engine"), "groq");
  EXPECT_EQ(cfg->get_stored("engine"), "dorlix");

  // Any later save, for whatever other choice, keeps the stored engine.
  cfg->set_and_save("startup_notice", false);
  EXPECT_EQ(file_json()["engine"], "dorlix");
  EXPECT_EQ(file_json()["startup_notice"], false);

  // A choice the user makes replaces the stand-in and is saved.
  cfg->set_and_save("engine", "elevenlabs");
  EXPECT_EQ(cfg->get_string("engine"), "elevenlabs");
  EXPECT_EQ(file_json()["engine"], "elevenlabs");
}
