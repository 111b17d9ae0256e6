/*
 * Turns recordings cut off by a crash into history records and transcribes them through the same
 * retry path the history uses. Recovery stores each WAV as a record, marks it recovered and starts
 * a tracked worker for it. The worker calls retry_dictation(), which sets the record to pending
 * and then to ok, empty or failed. The store's index carries this state between the steps, so a
 * record whose worker has not run yet is still there to be retried.
 */
#include "audio/journal.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/threads.h"
#include "dictation/auto_retry.h"
#include "dictation/cycle.h"
#include "history/dictation_store.h"
#include "speech/openai_stt.h"
#include "speech/transcribe.h"
#include "text/cleanup.h"

#include <QList>
#include <QString>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dorlix {
namespace {

std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

}  // namespace

void DictationCycle::recover_interrupted_recordings() {
  auto log = logger(LOG_REC);
  if (!cfg_.get_bool("recover_interrupted", true)) return;
  std::vector<RecoveredRecording> recovered;
  try {
    recovered = recover_orphan_recordings(store_.audio_dir(), cfg_.get_number("min_seconds", 0.4));
  } catch (const std::exception& e) {
    log->error("recover_orphan_recordings failed: {}", e.what());
    return;
  }
  if (recovered.empty()) return;
  log->info("відновлено {} перерваних запис(ів)", recovered.size());
  for (const auto& [path, duration] : recovered) {
    auto wav = read_bytes(path);
    // An unreadable file is skipped alone; the remaining recordings are still recovered.
    if (!wav) continue;
    auto id = store_.add_pending(*wav, duration);
    if (id) store_.update(*id, Json{{"status", "recovered"}});
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.0f", duration);
    status("done", std::string("↩ Відновлено запис ") + seconds + "с — розпізнаю у фоні", 4000);
    run_tracked("recover-stt", [this, id = id.value_or("")] { _transcribe_recovered(id); });
  }
}

void DictationCycle::_transcribe_recovered(const std::string& id) {
  auto [result, payload] = retry_dictation(id, RetryOrigin::recovery);
  if (result == "ok") {
    // Counts Unicode code points, not bytes: "запис" is logged as 5, although it takes 10 bytes in
    // UTF-8.
    logger(LOG_REC)->info("відновлений запис {} розпізнано ({} симв.)", id,
                          QString::fromStdString(payload).toUcs4().size());
  } else {
    logger(LOG_REC)->warn("відновлений запис {}: {} (лишається в історії для 🔄)", id, payload);
  }
}

Json DictationCycle::failed_fields(const std::string& message, bool retry_later) const {
  Json fields{{"status", "failed"}, {"error", utf8_prefix(message, 200)}};
  if (retry_later) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The marker starts at attempt count 0 with the current time in seconds since the epoch.
    fields[AUTO_RETRY_KEY] = auto_retry_marker(0, now);
  }
  return fields;
}

std::pair<std::string, std::string> DictationCycle::retry_dictation(const std::string& id, RetryOrigin origin) {
  auto record = store_.get(id);
  if (!record) return {"missing", "Запис не знайдено"};
  const Json file = record->value("file", Json());
  if (!file.is_string() || file.get<std::string>().empty()) return {"missing", "Аудіо-файл не знайдено на диску"};
  // The path comes from the index, so it is resolved against the store's folder first. That
  // accepts a name whose file is gone, which is why existence is checked separately below.
  const auto own = store_.own_audio_file(file.get<std::string>());
  if (!own) {
    logger(LOG_REC)->warn("retry {}: file outside the dictations folder refused", id);
    return {"failed", "Не зміг прочитати WAV: файл поза папкою dictations"};
  }
  std::error_code ec;
  if (!std::filesystem::exists(*own, ec)) return {"missing", "Аудіо-файл не знайдено на диску"};
  const std::filesystem::path& path = *own;
  auto wav = read_bytes(path);
  if (!wav) return {"failed", "Не зміг прочитати WAV: " + std::string(std::strerror(errno)) + ": " + path.string()};

  // By hand the user takes over: the automatic retries leave the record alone from now on.
  store_.update(id, Json{{"status", "pending"}, {"error", ""}}, {AUTO_RETRY_KEY});
  std::string text;
  try {
    text = transcribe(*wav, cfg_, api_key_, id);
  } catch (const std::exception& e) {
    // The update above dropped the marker for both origins. Here a recovery may get it back, while
    // a retry by hand never does.
    const bool later = origin == RetryOrigin::recovery && worth_retrying_later(e);
    store_.update(id, failed_fields(e.what(), later));
    // Called after the update, so the record already carries its marker when the callback hears of
    // the id.
    if (later && fx_.retry_later) fx_.retry_later(id);
    return {"failed", e.what()};
  }
  if (text.empty()) {
    // Silence is its own status in the history, but the caller gets "failed" because there is no
    // text to use.
    store_.update(id, Json{{"status", "empty"}, {"error", "silence"}});
    return {"failed", "Тиша / порожня відповідь"};
  }
  if (cfg_.get_bool("cleanup", false)) {
    try {
      text = cleanup_text(text, cfg_, groq_key_);
    } catch (const std::exception& e) {
      logger(LOG_REC)->warn("cleanup failed on retry, raw text kept: {}", e.what());
    }
  }
  // The text is stored before the clipboard is tried, so a clipboard failure loses nothing and the
  // result is still "ok".
  store_.update(id, Json{{"status", "ok"}, {"text", text}, {"error", ""}});
  _put_on_clipboard(text);
  return {"ok", text};
}

}  // namespace dorlix
