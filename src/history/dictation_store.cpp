/*
 * Keeps dictations as WAV files beside an index with one JSON record per line. A new dictation
 * writes its WAV first and its index line second, then queues both and their folder for a
 * background thread that syncs them, so the caller does not wait for the disk. Later changes
 * rewrite the whole index, and reads parse it afresh, newest id first. index_mutex_ covers work on
 * the index, id_mutex_ the issued ids, and sync_mutex_ the queue and the worker's flags; the last
 * is released while files are being synced.
 */
#include "history/dictation_store.h"

#include "core/log.h"
#include "core/step_trace.h"
#include "core/threads.h"

#include <QFile>
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace dorlix {
namespace {

namespace fs = std::filesystem;

// Applied after the whole index is read and sorted, so get() looks through the newest 10000
// records.
constexpr int GET_SCAN_LIMIT = 10000;
constexpr int FULL_SCAN_LIMIT = 100000;

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// Goes through QString so that letters outside ASCII, such as Cyrillic, change case too.
std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // The length runs from the first to the last non-blank: for "  ab " these are 2 and 3, giving 3
  // - 2 + 1 = 2 characters.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Local time with milliseconds; text order equals time order.
std::string format_id(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Whole milliseconds are split into seconds and a remainder: 1700000000123 gives 1700000000 for
  // the date part and 123 for the suffix.
  const auto ms_total = floor<milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms_total / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  char id[40];
  std::snprintf(id, sizeof id, "%s_%03d", stamp, static_cast<int>(ms_total % 1000));
  return id;
}

std::optional<std::string> read_all(const fs::path& path) {
  QFile file(qpath(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  // readAll() returns what it got even after an error. Without this check update() could write a
  // partly read index back as the whole one.
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return bytes.toStdString();
}

// Lines without their "\n"; a last line without one is still a line.
std::vector<std::string> split_lines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    // Steps over the line feed, so "a\n" gives one line and not an extra empty one;
    // replace_index() puts the line feeds back.
    start = end + 1;
  }
  return lines;
}

// Blank, too deeply nested, malformed and non-object lines all give nullopt instead of an
// exception. One bad line therefore does not hide the others, and update() carries it over
// unchanged.
std::optional<Json> parse_record(std::string_view line) {
  line = trim(line);
  if (line.empty() || !json_nesting_within(line)) return std::nullopt;
  Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A missing or non-string field reads as "", so a record without a usable id sorts last in the
// newest-first order.
std::string string_field(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zero, null and empty strings, arrays or objects count as false. Any non-empty string is true,
// even "false".
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
  }
}

bool is_pinned(const Json& record) {
  const auto it = record.find("pinned");
  return it != record.end() && truthy(*it);
}

// The marker's presence is enough, whatever its value: a record waiting for an automatic retry
// still needs its WAV.
bool kept_by_retention(const Json& record) { return is_pinned(record) || record.contains(AUTO_RETRY_KEY); }

void sort_newest_first(std::vector<Json>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const Json& a, const Json& b) { return string_field(a, "id") > string_field(b, "id"); });
}

void keep_first(std::vector<Json>& records, int limit) {
  // A negative limit becomes 0 here; cast directly to size_t it would turn into a huge number and
  // keep everything.
  const std::size_t n = static_cast<std::size_t>(std::max(limit, 0));
  if (records.size() > n) records.erase(records.begin() + static_cast<std::ptrdiff_t>(n), records.end());
}

// Whole-file replacement: an interrupted rewrite leaves the old index or the new one, never half.
std::string replace_index(const fs::path& path, const std::vector<std::string>& lines) {
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += '\n';
  }
  // Writes go to a temporary file that replaces the index at commit(). Returning before that
  // leaves the old index in place.
  QSaveFile file(qpath(path));
  if (!file.open(QIODevice::WriteOnly)) return file.errorString().toStdString();
  if (file.write(content.data(), static_cast<qint64>(content.size())) != static_cast<qint64>(content.size())) {
    return file.errorString().toStdString();
  }
  if (!file.commit()) return file.errorString().toStdString();
  return {};
}

// The whole file under a temporary name, then renamed: a crash never leaves a cut WAV under
// its name that a retry would send. Not synced here (see sync_loop).
std::string write_whole(const fs::path& path, std::string_view bytes) {
  // The temporary file sits in the same folder, so the rename stays within one file system and
  // needs no copying.
  const fs::path partial = path.string() + ".tmp";
  QFile file(qpath(partial));
  const auto size = static_cast<qint64>(bytes.size());
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the size goes with it
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes.data(), size) != size ||
      !file.flush()) {
    // The message is taken first because close() and remove() can reset the file's error.
    std::string error = file.errorString().toStdString();
    file.close();
    file.remove();
    return error;
  }
  file.close();
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) {
    fs::remove(partial, ec);
    return ec.message();
  }
  return {};
}

// Asks the disk to keep the file (or folder, for the names in it); empty when it did or when the
// file has gone since, as retention may delete an old WAV.
std::string sync_to_disk(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::string() : std::strerror(errno);
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  // A folder gets fsync() so that the names in it last, including a freshly renamed WAV. For a
  // file fdatasync() is enough: it covers the data and the size needed to read it back.
  const int rc = folder ? ::fsync(fd) : ::fdatasync(fd);
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  return rc == 0 ? std::string() : std::strerror(error);
}

std::string append_line(const fs::path& path, std::string line) {
  QFile file(qpath(path));
  // An append cut short by a crash leaves a last line without "\n"; gluing the next record
  // onto it would make both unreadable.
  if (file.open(QIODevice::ReadOnly) && file.size() > 0 && file.seek(file.size() - 1) && file.read(1) != "\n") {
    line.insert(0, "\n");
  }
  // The same QFile is opened again for appending, so the probe must be closed first. With no index
  // yet the probe does not open, and the append creates the file.
  file.close();
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return file.errorString().toStdString();
  if (file.write(line.data(), static_cast<qint64>(line.size())) != static_cast<qint64>(line.size()) || !file.flush()) {
    return file.errorString().toStdString();
  }
  return {};
}

}  // namespace

std::string format_index_line(const Json& record) { return dump_json_spaced(record); }

// index_path_ is built from audio_dir_, so audio_dir_ must be declared first in the class. A
// folder that cannot be created is only logged here; add_pending() tries again.
DictationStore::DictationStore(const fs::path& data_dir)
    : audio_dir_(data_dir / "dictations"), index_path_(audio_dir_ / "index.jsonl") {
  std::error_code ec;
  fs::create_directories(audio_dir_, ec);
  if (ec) logger(LOG_REC)->warn("dictation store: {}: {}", audio_dir_.string(), ec.message());
}

// The flag is set under the mutex so the worker cannot miss it between checking its condition and
// going to sleep. The worker finishes what is queued before it returns, so the join can last as
// long as those syncs.
DictationStore::~DictationStore() {
  {
    std::lock_guard lock(sync_mutex_);
    sync_stopping_ = true;
  }
  sync_cv_.notify_all();
  if (sync_thread_.joinable()) sync_thread_.join();
}

void DictationStore::sync_later(std::vector<fs::path> paths) {
  {
    std::lock_guard lock(sync_mutex_);
    for (auto& path : paths) {
      // Paths still waiting are not queued twice: two dictations added before the worker wakes
      // leave 4 paths instead of 6, since they share the index and the folder. A path in the batch
      // being synced is queued again, because it may have changed since its turn.
      if (std::find(sync_queue_.begin(), sync_queue_.end(), path) == sync_queue_.end()) {
        sync_queue_.push_back(std::move(path));
      }
    }
    // The thread starts with the first queued work; checking under the lock keeps two callers from
    // both starting one.
    if (!sync_thread_.joinable()) sync_thread_ = start_thread("store-sync", [this] { sync_loop(); });
  }
  sync_cv_.notify_all();
}

void DictationStore::sync_loop() {
  std::unique_lock lock(sync_mutex_);
  for (;;) {
    sync_cv_.wait(lock, [this] { return sync_stopping_ || !sync_queue_.empty(); });
    if (sync_queue_.empty()) return;  // stopping, with nothing left to sync
    std::vector<fs::path> batch;
    batch.swap(sync_queue_);
    // While a batch is being synced the queue is already empty, so wait_synced() needs this flag
    // to know that work is still going on.
    sync_busy_ = true;
    // Syncing can be slow; with the lock released, sync_later() can go on queueing meanwhile.
    lock.unlock();
    for (const auto& path : batch) {
      if (auto error = sync_to_disk(path); !error.empty()) {
        logger(LOG_REC)->warn("dictation store: sync {}: {}", path.string(), error);
      }
    }
    lock.lock();
    sync_busy_ = false;
    // Wakes wait_synced(). Paths queued during the batch need no signal, since the next wait
    // checks the queue before sleeping.
    sync_cv_.notify_all();
  }
}

// Returns once the queue is drained, also when a sync failed, as failures are only logged.
void DictationStore::wait_synced() {
  std::unique_lock lock(sync_mutex_);
  sync_cv_.wait(lock, [this] { return sync_queue_.empty() && !sync_busy_; });
}

std::string DictationStore::next_id() {
  // Two dictations in one millisecond would share an id and one WAV; the later one waits for
  // the next millisecond. Existing WAVs are checked too, because the local clock can go back.
  std::lock_guard lock(id_mutex_);
  for (;;) {
    std::string id = format_id(std::chrono::system_clock::now());
    std::error_code ec;
    // The set covers ids handed out whose WAV is not written yet; the folder check covers WAVs
    // from earlier runs.
    if (!issued_ids_.contains(id) && !fs::exists(audio_dir_ / (id + ".wav"), ec)) {
      issued_ids_.insert(id);
      return id;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The WAV comes before the index line, so a crash between the two cannot leave a record pointing
// at audio that was never written. A failed WAV write returns nullopt and adds no record.
std::optional<std::string> DictationStore::add_pending(std::string_view wav, double duration) {
  try {
    std::string id = next_id();
    const fs::path wav_path = audio_dir_ / (id + ".wav");
    std::error_code ec;
    fs::create_directories(audio_dir_, ec);
    if (auto error = write_whole(wav_path, wav); !error.empty()) {
      logger(LOG_REC)->warn("dictation store: не зміг записати {}: {}", wav_path.string(), error);
      return std::nullopt;
    }
    trace_step("wav_file");
    // Rounded to hundredths: 2.346 becomes 234.6, then 235, then 2.35. NaN and infinity have no
    // JSON form, so they are stored as 0.
    const double seconds = std::isfinite(duration) ? std::round(duration * 100.0) / 100.0 : 0.0;
    const Json record = {
        {"id", id},   {"file", wav_path.string()}, {"duration", seconds}, {"status", "pending"}, {"text", ""},
        {"error", ""}};
    {
      std::lock_guard lock(index_mutex_);
      if (auto error = append_line(index_path_, format_index_line(record) + "\n"); !error.empty()) {
        logger(LOG_REC)->warn("dictation store: append не вдався: {}", error);
      }
    }
    trace_step("index");
    sync_later({wav_path, index_path_, audio_dir_});
    return id;
  } catch (const std::exception& e) {
    logger(LOG_REC)->warn("dictation store: add_pending: {}", e.what());
    return std::nullopt;
  }
}

// Reading, changing and replacing happen under one lock, so a record appended by another thread
// cannot be lost in between. An unknown id leaves the file untouched.
void DictationStore::update(const std::string& id, const Json& fields, const std::vector<std::string>& drop) {
  if (id.empty() || !fields.is_object()) return;
  try {
    std::lock_guard lock(index_mutex_);
    const auto content = read_all(index_path_);
    if (!content) return;
    std::vector<std::string> lines = split_lines(*content);
    bool changed = false;
    for (auto& line : lines) {
      auto record = parse_record(line);
      if (!record || string_field(*record, "id") != id) continue;
      for (const auto& [key, value] : fields.items()) (*record)[key] = value;
      // Drops come after the new values, so a key named in both ends up removed.
      for (const auto& key : drop) record->erase(key);
      line = format_index_line(*record);
      changed = true;
      break;
    }
    if (!changed) return;
    if (auto error = replace_index(index_path_, lines); !error.empty()) {
      logger(LOG_REC)->warn("dictation store: не зміг оновити index: {}", error);
    }
  } catch (const std::exception& e) {
    logger(LOG_REC)->warn("dictation store: не зміг оновити index: {}", e.what());
  }
}

// The caller must already hold index_mutex_; no lock is taken here, which lets cleanup_old() read
// and rewrite under a single one.
std::vector<Json> DictationStore::read_records_locked(int limit) {
  std::vector<Json> records;
  const auto content = read_all(index_path_);
  if (!content) return records;
  for (const auto& line : split_lines(*content)) {
    if (auto record = parse_record(line)) records.push_back(std::move(*record));
  }
  sort_newest_first(records);
  // Cut after sorting, because lines stand in the order they were added, and that differs from id
  // order when the clock has gone back.
  keep_first(records, limit);
  return records;
}

std::vector<Json> DictationStore::list_recent(int limit) {
  try {
    std::lock_guard lock(index_mutex_);
    return read_records_locked(limit);
  } catch (const std::exception&) {
    // A failed read looks the same to the caller as an empty history.
    return {};
  }
}

std::optional<Json> DictationStore::get(const std::string& id) {
  for (auto& record : list_recent(GET_SCAN_LIMIT)) {
    // The caller gets its own copy; a change to it reaches the index only through update().
    if (record.contains("id") && record["id"].is_string() && record["id"].get<std::string>() == id) return record;
  }
  return std::nullopt;
}

// Returns the new state, so false means either unpinned now or no such record. A record without
// the field counts as unpinned, and its first toggle pins it.
bool DictationStore::toggle_pinned(const std::string& id) {
  const auto record = get(id);
  if (!record) return false;
  const bool pinned = !is_pinned(*record);
  update(id, Json{{"pinned", pinned}});
  return pinned;
}

std::vector<Json> DictationStore::search(const std::string& query, int limit) {
  const std::string needle = lower(QString::fromStdString(query).trimmed().toStdString());
  // The caller's limit is applied after filtering, so a match is not lost behind newer records
  // that do not match. A blank query filters nothing.
  std::vector<Json> records = list_recent(FULL_SCAN_LIMIT);
  if (!needle.empty()) {
    std::erase_if(records, [&](const Json& record) {
      return lower(string_field(record, "text")).find(needle) == std::string::npos &&
             lower(string_field(record, "id")).find(needle) == std::string::npos;
    });
  }
  keep_first(records, limit);
  return records;
}

std::optional<fs::path> DictationStore::own_audio_file(const std::string& file) const {
  if (file.empty()) return std::nullopt;
  std::error_code ec;
  // Resolved on both sides, so another spelling of the data folder (a symlink, "./", "..")
  // still counts as ours and a name that climbs out of it does not.
  const fs::path folder = fs::weakly_canonical(audio_dir_, ec);
  if (ec) return std::nullopt;
  // An absolute name replaces the folder in this join, so both full paths and bare file names
  // work. weakly_canonical() also accepts a file that no longer exists.
  fs::path resolved = fs::weakly_canonical(audio_dir_ / fs::path(file), ec);
  // The file must lie directly in the folder: "../a.wav" is refused, and so is "sub/a.wav".
  if (ec || resolved.parent_path() != folder || resolved.filename().empty()) return std::nullopt;
  return resolved;
}

// The limit counts only records that retention may remove. With keep = 2 and 5 records, one of
// them pinned, the 2 oldest of the 4 others go and 3 records stay.
void DictationStore::cleanup_old(int keep) {
  if (keep <= 0) keep = KEEP_LAST;
  try {
    std::lock_guard lock(index_mutex_);
    std::vector<Json> records = read_records_locked(FULL_SCAN_LIMIT);
    if (records.size() <= static_cast<std::size_t>(keep)) return;
    std::vector<Json> survivors;
    std::vector<Json> unpinned;
    // Records arrive newest first and both lists keep that order, so everything from index keep
    // onwards is the oldest part.
    for (auto& record : records) (kept_by_retention(record) ? survivors : unpinned).push_back(std::move(record));
    if (unpinned.size() <= static_cast<std::size_t>(keep)) return;
    for (std::size_t i = static_cast<std::size_t>(keep); i < unpinned.size(); ++i) {
      const std::string file = string_field(unpinned[i], "file");
      std::error_code ec;
      // Only our own WAVs: a hand-edited or copied index must not make retention delete files
      // elsewhere on the disk.
      const auto own = own_audio_file(file);
      // The WAV goes before the index is rewritten. If the run stops in between, the record
      // remains and retry_dictation() reports its audio as missing.
      if (own && fs::is_regular_file(*own, ec)) fs::remove(*own, ec);
    }
    unpinned.resize(static_cast<std::size_t>(keep));
    for (auto& record : unpinned) survivors.push_back(std::move(record));
    // The kept and the remaining records were joined end to end, so the order by id has to be
    // restored.
    sort_newest_first(survivors);
    std::vector<std::string> lines;
    lines.reserve(survivors.size());
    for (const auto& record : survivors) lines.push_back(format_index_line(record));
    replace_index(index_path_, lines);
  } catch (const std::exception&) {
    // Retention is housekeeping; the dictation it follows has already succeeded.
  }
}

}  // namespace dorlix
