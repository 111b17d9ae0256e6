// dictations/index.jsonl as the history finds it on disk: hand-edited, cut short by a crash, or
// written by an older version. "@DIR@" in the input stands for the dictations folder, so file
// names can point inside it or next to it.
#include "fuzz_checks.h"
#include "history/dictation_store.h"

#include <algorithm>

using namespace dorlix;
using namespace dorlix::fuzz;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string id_of(const Json& record) {
  const auto it = record.find("id");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> dumps(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(dump_json(record));
  return out;
}

void check_listing(const std::vector<Json>& records, std::size_t limit) {
  FUZZ_CHECK(records.size() <= limit);
  for (std::size_t i = 0; i < records.size(); ++i) {
    FUZZ_CHECK(records[i].is_object());
    if (i > 0) FUZZ_CHECK(id_of(records[i - 1]) >= id_of(records[i]));  // newest first
    // A record the store rewrites must read back as it was.
    const Json again = Json::parse(format_index_line(records[i]), nullptr, false);
    FUZZ_CHECK(!again.is_discarded() && dump_json(again) == dump_json(records[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchDir scratch;
  static const fs::path outside = scratch.path() / "outside.wav";
  DictationStore store(scratch.path());

  std::string content(as_text(data, size));
  const std::string dir = store.audio_dir().string();
  for (std::size_t at = content.find("@DIR@"); at != std::string::npos; at = content.find("@DIR@", at + dir.size())) {
    content.replace(at, 5, dir);
  }
  write_file(store.index_path(), content);
  write_file(outside, "RIFF");

  const std::vector<Json> all = store.list_recent(100000);
  check_listing(all, 100000);
  const std::vector<Json> recent = store.list_recent(3);
  check_listing(recent, 3);
  FUZZ_CHECK(recent.size() == std::min<std::size_t>(3, all.size()));
  check_listing(store.search(std::string(content.substr(0, 4))), 50);

  const auto with_id = std::find_if(all.begin(), all.end(), [](const Json& r) { return !id_of(r).empty(); });
  if (with_id != all.end()) {
    const std::string id = id_of(*with_id);
    // An update rewrites its own line and leaves every other line as it was.
    const std::vector<std::string> before = lines_of(read_file(store.index_path()));
    store.update(id, Json{{"status", "done"}, {"text", "ok"}});
    const std::vector<std::string> after = lines_of(read_file(store.index_path()));
    FUZZ_CHECK(before.size() == after.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
    FUZZ_CHECK(changed <= 1);
    const auto updated = store.get(id);
    FUZZ_CHECK(updated && (*updated)["status"] == "done" && (*updated)["text"] == "ok");

    const bool pinned = store.toggle_pinned(id);
    const auto toggled = store.get(id);
    FUZZ_CHECK(toggled && toggled->contains("pinned") && (*toggled)["pinned"] == pinned);
  }

  // Retention keeps a subset, touches no file outside the dictations folder, and a second
  // pass has nothing left to do.
  const std::vector<std::string> kept_before = dumps(store.list_recent(100000));
  store.cleanup_old(1);
  const std::vector<std::string> kept_after = dumps(store.list_recent(100000));
  FUZZ_CHECK(kept_after.size() <= kept_before.size());
  for (const auto& record : kept_after) {
    FUZZ_CHECK(std::find(kept_before.begin(), kept_before.end(), record) != kept_before.end());
  }
  const std::string index_once = read_file(store.index_path());
  store.cleanup_old(1);
  FUZZ_CHECK(read_file(store.index_path()) == index_once);
  FUZZ_CHECK(fs::exists(outside));
  return 0;
}
