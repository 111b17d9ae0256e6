/*
 * Keeps a running total of dictated seconds, in memory and in a small JSON file, and reports it to
 * the cloud service. add counts, saves and, when a report is due, runs flush on a background
 * thread; flush copies the total under mutex_, sends it without the lock and then subtracts just
 * what it sent. reports_running_ and idle_ let the destructor wait for those threads, which use
 * `this`. take_upgrade_offer stands apart and limits through the config how often the offer text
 * is given out.
 */
#include "cloud/usage_reporter.h"

#include "core/config.h"
#include "core/log.h"
#include "core/threads.h"
#include "speech/cloud_client.h"
#include "speech/cloud_url.h"
#include "speech/openai_stt.h"

#include <QSaveFile>
#include <QString>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

namespace dorlix {
namespace {

double round2(double seconds) { return std::round(seconds * 100.0) / 100.0; }

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The answer's member read as a condition, as a loosely typed server means it: null, false,
// zero, "" and empty containers are no; anything else is yes.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();
}

}  // namespace

double read_usage_state(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0.0;
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns parse exceptions off; broken JSON comes back as a discarded value and
  // counts as 0.
  const Json state = Json::parse(text.str(), nullptr, false);
  if (state.is_discarded() || !state.is_object() || !state.contains("seconds")) return 0.0;
  const Json& seconds = state["seconds"];
  double value = 0.0;
  if (seconds.is_number()) {
    value = seconds.get<double>();
  } else if (seconds.is_string()) {
    bool ok = false;
    value = QString::fromStdString(seconds.get<std::string>()).trimmed().toDouble(&ok);
    // `ok` only says that the text is a number. Sign and finiteness are checked at the return, so
    // "12.5" gives 12.5 and "-5" gives 0.
    if (!ok) value = 0.0;
  }
  return std::isfinite(value) && value > 0.0 ? value : 0.0;
}

UsageReporter::UsageReporter(Config& cfg, const std::filesystem::path& data_dir, OnSuggest on_suggest, Clock clock)
    : cfg_(cfg), state_path_(data_dir / STATE_FILE), on_suggest_(std::move(on_suggest)), clock_(std::move(clock)) {
  // last_flush_ is still 0, so with the system clock the first add starts a report at once, and it
  // includes the seconds left from the previous run.
  pending_ = read_usage_state(state_path_);
}

UsageReporter::~UsageReporter() { wait_idle(); }

// add and flush call this while holding mutex_, so an injected clock must not call back into
// methods that lock it.
double UsageReporter::now() const { return clock_ ? clock_() : system_now(); }

double UsageReporter::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

// Must not be called from on_suggest_ during a background report: the count drops only after flush
// returns, so the wait would never end.
void UsageReporter::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return reports_running_ == 0; });
}

// The caller holds mutex_. Only the file gets the rounded value: 12.3456 is stored as 12.35 while
// pending_ keeps its precision. QSaveFile replaces the old file at commit, so a failed write
// leaves the previous state in place.
void UsageReporter::write_state_locked() {
  // A file that cannot be written only costs the count at the next start.
  const std::string text = dump_json(Json{{"seconds", round2(pending_)}});
  QSaveFile file(QString::fromStdString(state_path_.string()));
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit()) {
    logger(LOG_MAIN)->debug("usage state not written: {}", file.errorString().toStdString());
  }
}

void UsageReporter::add(double seconds) {
  // A single NaN or infinity would spoil the sum for good.
  if (!std::isfinite(seconds) || seconds <= 0.0) return;
  {
    std::lock_guard lock(mutex_);
    pending_ += seconds;
    write_state_locked();
    // Deciding and marking in one hold: two additions close together start one report, so the
    // same seconds are never sent twice.
    const double t = now();
    // With the last flush at 10000, an add at 13599 only counts and one at 13600 starts a report.
    if (t - last_flush_ < FLUSH_AFTER_SECONDS) return;
    last_flush_ = t;
    // Counted before the thread exists, so a wait_idle right after add already waits for it.
    ++reports_running_;
  }
  start_background("usage-report", [this] {
    try {
      flush();
    } catch (const std::exception& e) {
      logger(LOG_MAIN)->debug("облік обсягу не надіслано: {}", e.what());
    }
    // Notifying under the lock keeps a waiting destructor from going on and destroying idle_ while
    // notify_all still runs.
    std::lock_guard lock(mutex_);
    --reports_running_;
    idle_.notify_all();
  });
}

void UsageReporter::flush() {
  const std::string token = trim_copy(cfg_.get_string("cloud_token"));
  double total = 0.0;
  {
    std::lock_guard lock(mutex_);
    total = pending_;
    // Set before the outcome is known: after a missing token or a failed report, add also waits
    // the full interval before starting another.
    last_flush_ = now();
  }
  if (token.empty() || !(total > 0.0)) return;
  if (!base_allows_secrets(cloud_base_url(cfg_))) return;

  Json answer;
  try {
    answer = cloud_report_usage(cfg_, token, total);
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->debug("облік обсягу не надіслано: {}", e.what());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Seconds added while the report was on the wire stay pending.
    pending_ = std::max(0.0, pending_ - total);
    write_state_locked();
  }
  // Runs without the lock, on the thread that called flush; for reports started by add that is the
  // background thread.
  if (on_suggest_ && answer.is_object() && answer.contains("suggest_upgrade") && truthy(answer["suggest_upgrade"])) {
    on_suggest_(answer);
  }
}

std::optional<std::string> take_upgrade_offer(Config& cfg, const Json& answer, double now) {
  const long long shown_at = cfg.get_int("upgrade_shown_at", 0);
  const long long now_s = static_cast<long long>(std::floor(now));
  if (now_s - shown_at < UPGRADE_OFFER_EVERY_S) return std::nullopt;
  cfg.set_and_save("upgrade_shown_at", now_s);
  double local = 0.0;
  if (answer.is_object() && answer.contains("local_seconds") && answer["local_seconds"].is_number()) {
    local = answer["local_seconds"].get<double>();
  }
  // Whole hours, rounded down: 7300 s gives 2. The cap keeps the conversion within the range of
  // long long.
  const long long hours =
      std::isfinite(local) && local > 0.0 ? static_cast<long long>(std::min(local / 3600.0, 1e15)) : 0;
  return "Ти вже розпізнав понад " + std::to_string(hours) +
         " год своїм ключем.\nТариф «Свій ключ» за €5/міс — це підтримка, хмарний кабінет і пріоритетна допомога. "
         "Розпізнавання лишається твоїм ключем.";
}

}  // namespace dorlix
