#pragma once

#include "core/json.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dorlix {

// Unpinned records that retention keeps.
inline constexpr int KEEP_LAST = 50;

// A record's key while its transcription waits for the network to come back: retention keeps
// such a record like a pinned one, or a long time offline would lose the oldest dictations.
inline constexpr const char* AUTO_RETRY_KEY = "auto_retry";

// The dictation history on disk: one WAV per dictation and one JSON line per record in
// `index.jsonl`. Shared by every thread; no operation throws.
class DictationStore {
 public:
  // Creates `<data_dir>/dictations` when it is missing.
  explicit DictationStore(const std::filesystem::path& data_dir);
  // Waits until what add_pending wrote is on the disk.
  ~DictationStore();
  DictationStore(const DictationStore&) = delete;
  DictationStore& operator=(const DictationStore&) = delete;

  const std::filesystem::path& audio_dir() const { return audio_dir_; }
  const std::filesystem::path& index_path() const { return index_path_; }

  // Stores the WAV and a "pending" record; no id when the WAV could not be written. Both are in
  // their files when it returns, so a crash of the program cannot lose them; a thread of the
  // store then syncs them to the disk, so that the caller's request does not wait for that.
  std::optional<std::string> add_pending(std::string_view wav, double duration);
  // Returns once everything add_pending wrote so far has been synced.
  void wait_synced();
  // Merges the keys of `fields` (an object) into the record with that id and removes the keys
  // named in `drop`, in one rewrite.
  void update(const std::string& id, const Json& fields, const std::vector<std::string>& drop = {});
  std::optional<Json> get(const std::string& id);
  // Newest first.
  std::vector<Json> list_recent(int limit = 50);
  // Returns the new value; false when there is no such record.
  bool toggle_pinned(const std::string& id);
  // Case-insensitive match on the text or the id; newest first.
  std::vector<Json> search(const std::string& query, int limit = 50);
  // Keeps every pinned record, every one waiting for an automatic retry, and the newest `keep`
  // others (0 means KEEP_LAST).
  void cleanup_old(int keep = KEEP_LAST);

  // A record's `file` resolved (relative names count from the dictations folder), or nothing
  // when it does not name a file directly inside that folder: the index is only text on disk
  // and must not lead the program to read or delete anything else.
  std::optional<std::filesystem::path> own_audio_file(const std::string& file) const;

 private:
  std::string next_id();
  std::vector<Json> read_records_locked(int limit);
  void sync_later(std::vector<std::filesystem::path> paths);
  void sync_loop();

  std::filesystem::path audio_dir_;
  std::filesystem::path index_path_;
  std::mutex index_mutex_;
  std::mutex id_mutex_;
  std::set<std::string> issued_ids_;

  std::mutex sync_mutex_;
  std::condition_variable sync_cv_;
  std::vector<std::filesystem::path> sync_queue_;
  bool sync_busy_ = false;
  bool sync_stopping_ = false;
  std::thread sync_thread_;  // started by the first add_pending
};

// One index line as the history has always written it: keys in order, ", " and ": " between
// items, non-ASCII characters unescaped. No trailing newline.
std::string format_index_line(const Json& record);

}  // namespace dorlix
