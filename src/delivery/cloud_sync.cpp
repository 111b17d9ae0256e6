/*
 * Uploads one finished meeting to the cloud and tells the meeting window how it went. The settings
 * are checked first, then the transcript is read and packed into one JSON object that is reused
 * for each try. Nothing is stored for later: once the pauses run out, the failure is only logged
 * and shown.
 */
#include "delivery/cloud_sync.h"

#include "core/config.h"
#include "core/log.h"
#include "delivery/meeting_record.h"
#include "speech/cloud_client.h"

#include <thread>

namespace dorlix {

void _sync_meeting_cloud(const CloudSyncEnv& env, const std::filesystem::path& transcript,
                         const MeetingLineSink& window, const std::string& meeting_id) {
  const Config& cfg = *env.cfg;
  auto log = logger(LOG_MAIN);
  if (!cfg.get_bool("cloud_sync_enabled", false)) return;
  if (trim_text(cfg.get_string("cloud_token", "")).empty()) {
    log->info("cloud: увімкнено, але токена немає — пропускаю");
    return;
  }
  // Checked before the first upload, because each try hands over the token.
  if (!base_allows_secrets(cloud_base_url(cfg))) {
    log->warn("cloud відхилено: адреса не https");
    add_ai_line(window, "Синхронізацію пропущено: адреса має бути https://");
    return;
  }
  const auto text = read_transcript_text(transcript);
  if (!text) {
    log->error("cloud: не зміг прочитати {}", transcript.string());
    return;
  }
  const Json meeting{
      {"title", meeting_title(*text, transcript)},
      {"meeting_id", meeting_id},
      {"file_name", transcript.filename().string()},
      {"finished_at", iso_local_time(env.now ? env.now() : std::chrono::system_clock::now())},
      {"transcript_markdown", *text},
      {"summary_markdown", meeting_summary(*text)},
  };

  std::string error;
  // The list sets the number of tries as well as the waits: {2, 4, 6} means three.
  for (double pause : env.pauses_s) {
    try {
      // Read at each try: the user may sign in again while we wait.
      const Json answer = cloud_upload_meeting(cfg, trim_text(cfg.get_string("cloud_token", "")), meeting);
      const auto id = answer.find("id");
      // The id may be a string or another JSON type. Calling get<std::string>() on a number would
      // throw into the catch below and upload the meeting again.
      log->info("cloud OK: id={}", id == answer.end() ? "" : id->is_string() ? id->get<std::string>() : id->dump());
      add_ai_line(window, "☁️ Зустріч синхронізована в кабінет.");
      return;
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (env.sleep) {
      env.sleep(pause);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
  }
  log->warn("cloud не вдався після 3 спроб: {}", error);
  add_ai_line(window, "Хмара не відповіла: " + error);
}

}  // namespace dorlix
