// config.json as the user may leave it: hand-edited, truncated, or not JSON at all. Loaded with
// no credential store, so secrets stay in the file.
#include "core/config.h"
#include "fuzz_checks.h"

#include <sys/stat.h>

using namespace dorlix;
using namespace dorlix::fuzz;

namespace {

namespace fs = std::filesystem;

std::shared_ptr<ConfigStorage> storage_in(const fs::path& dir) {
  auto storage = std::make_shared<ConfigStorage>();
  storage->config_path = dir / "config.json";
  storage->data_dir = dir;
  return storage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchDir scratch;
  const std::string_view text = as_text(data, size);
  const auto storage = storage_in(scratch.path());
  const fs::path broken = storage->config_path.string() + ".broken";
  fs::remove(broken);
  write_file(storage->config_path, text);

  std::unique_ptr<Config> cfg;
  FUZZ_CHECK(!throws_only<>([&] { cfg = load_config(storage); }));
  const Json loaded = cfg->snapshot();
  FUZZ_CHECK(loaded.is_object());
  for (const auto& [key, value] : DEFAULT_CONFIG.items()) FUZZ_CHECK(loaded.contains(key));

  // A readable file overrides the defaults key by key; anything else leaves the defaults alone.
  const Json file = Json::parse(text, nullptr, false);
  const bool readable = !file.is_discarded() && file.is_object() && json_nesting_within(text);
  FUZZ_CHECK(storage->keep_broken_file == !readable);
  if (readable) {
    for (const auto& [key, value] : file.items()) FUZZ_CHECK(loaded[key] == value);
  } else {
    FUZZ_CHECK(loaded == DEFAULT_CONFIG);
  }

  // Every reader takes any value without failing.
  for (const auto& item : loaded.items()) {
    const std::string key = item.key();
    FUZZ_CHECK(!throws_only<>([&] {
      cfg->get_string(key);
      cfg->get_bool(key, false);
      cfg->get_number(key, 0);
      cfg->get_int(key, 0);
    }));
  }

  cfg->save();
  // The unreadable file is kept aside untouched, for a person to recover settings from.
  if (!readable) FUZZ_CHECK(read_file(broken) == text);
  // What was saved reads back as the same settings; an absent secret (null) is written as "".
  Json expected = loaded;
  for (const auto& key : SECRET_KEYS) {
    if (expected[key].is_null()) expected[key] = "";
  }
  const auto again_storage = storage_in(scratch.path());
  const auto again = load_config(again_storage);
  FUZZ_CHECK(!again_storage->keep_broken_file);
  FUZZ_CHECK(dump_json(again->snapshot()) == dump_json(expected));

  // A secret that had to stay in the file keeps the file private.
  bool secret_in_file = false;
  for (const auto& key : SECRET_KEYS) {
    const Json& value = loaded[key];
    secret_in_file |= value.is_string() && !value.get<std::string>().empty();
  }
  if (secret_in_file) {
    struct stat st {};
    FUZZ_CHECK(::stat(storage->config_path.c_str(), &st) == 0);
    FUZZ_CHECK((st.st_mode & 077) == 0);
  }
  return 0;
}
