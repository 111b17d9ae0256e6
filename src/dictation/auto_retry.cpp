#include "dictation/auto_retry.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/threads.h"
#include "dictation/dictation_text.h"
#include "history/dictation_store.h"
#include "speech/cloud_url.h"
#include "speech/engines.h"
#include "speech/http_client.h"
#include "speech/openai_stt.h"
#include "speech/transcribe.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace dorlix {
namespace {

constexpr double FOREVER = std::numeric_limits<double>::infinity();
constexpr const char* NO_AUDIO = "Аудіо-файл не знайдено на диску";

class SystemRetryClock : public RetryClock {
 public:
  double now_s() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline_s) override {
    if (!std::isfinite(deadline_s)) {
      cv.wait(lock);
      return;
    }
    // Measured on the steady clock: a clock set back must not stretch the wait.
    const double left = std::max(0.0, deadline_s - now_s());
    cv.wait_for(lock, std::chrono::duration<double>(left));
  }
};

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "невідома помилка";
  }
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::string* why) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) {
    *why = file.errorString().toStdString();
    return std::nullopt;
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    *why = file.errorString().toStdString();
    return std::nullopt;
  }
  return bytes.toStdString();
}

int marker_tries(const Json& marker) {
  const auto it = marker.find("tries");
  if (it == marker.end() || !it->is_number()) return 0;
  const double tries = it->get<double>();
  return std::isfinite(tries) ? static_cast<int>(std::clamp(tries, 0.0, 1000.0)) : 0;
}

// A marker without a readable time starts its day now rather than never ending.
double marker_since(const Json& marker, double now) {
  const auto it = marker.find("since");
  if (it == marker.end() || !it->is_number()) return now;
  const double since = it->get<double>();
  return std::isfinite(since) ? since : now;
}

}  // namespace

bool worth_retrying_later(const std::exception& error) {
  if (dynamic_cast<const NetworkError*>(&error)) return true;
  if (const auto* status = dynamic_cast<const HttpStatusError*>(&error)) return status->status() >= 500;
  return false;
}

bool worth_retrying_later(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return worth_retrying_later(e);
  } catch (...) {
    return false;
  }
}

Json auto_retry_marker(int tries, double since_s) {
  return Json{{"tries", tries}, {"since", static_cast<long long>(std::floor(since_s))}};
}

std::string auto_retry_toast_text(const std::string& id) {
  // "2025-03-01_14-05-09_123"
  const std::string time = id.size() >= 16 ? id.substr(11, 2) + ":" + id.substr(14, 2) : id;
  return "Надиктоване о " + time + " розпізнано й скопійовано";
}

double auto_retry_pause_s(int tries) {
  const int doublings = std::clamp(tries - 1, 0, 30);
  return std::min(AUTO_RETRY_MIN_GAP_S * std::pow(2.0, doublings), AUTO_RETRY_MAX_PAUSE_S);
}

bool speech_service_reachable(const Config& cfg) {
  const EngineRecord engine = get_engine(cfg);
  const std::string url = engine.id == "dorlix" ? cloud_base_url(cfg) : engine.stt_url;
  return http_can_connect(url, AUTO_RETRY_PROBE_TIMEOUT_S);
}

std::shared_ptr<RetryClock> system_retry_clock() { return std::make_shared<SystemRetryClock>(); }

AutoRetry::AutoRetry(Config& cfg, DictationStore& store, std::string api_key, std::string groq_key,
                     AutoRetryHooks hooks)
    : cfg_(cfg),
      store_(store),
      api_key_(std::move(api_key)),
      groq_key_(std::move(groq_key)),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock ? hooks_.clock : system_retry_clock()) {}

AutoRetry::~AutoRetry() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void AutoRetry::start() {
  std::size_t found = 0;
  for (const Json& record : store_.list_recent(100000)) {
    if (!record.contains(AUTO_RETRY_KEY) || !record.value("id", Json()).is_string()) continue;
    const std::string id = record["id"].get<std::string>();
    const Json status = record.value("status", Json());
    // A try cut short by the end of the last run left its record pending; none runs yet.
    if (status == "pending") {
      store_.update(id, Json{{"status", "failed"}});
    } else if (status != "failed") {
      continue;
    }
    std::lock_guard lock(mutex_);
    waiting_.insert(id);
    ++found;
  }
  if (found > 0) logger(LOG_REC)->info("автоповтор: {} запис(ів) чекають на мережу", found);
  std::lock_guard lock(mutex_);
  if (!worker_.joinable()) worker_ = start_thread("auto-retry", [this] { run(); });
}

void AutoRetry::add(const std::string& id) {
  if (id.empty()) return;
  {
    std::lock_guard lock(mutex_);
    waiting_.insert(id);
    // The failure that brought it here says the service is out of reach right now.
    reachable_ = false;
    gate_s_ = std::max(gate_s_, clock_->now_s() + AUTO_RETRY_MIN_GAP_S);
  }
  cv_.notify_all();
}

void AutoRetry::set_link(LinkState state) {
  {
    std::lock_guard lock(mutex_);
    const bool regained = state == LinkState::online && link_ != LinkState::online;
    link_ = state;
    if (regained) {
      // Back at once, but never sooner than the gap after the last try or probe, however often
      // a flapping network says so.
      const double now = clock_->now_s();
      gate_s_ = std::min(gate_s_, std::max(now + AUTO_RETRY_SETTLE_S, last_try_s_ + AUTO_RETRY_MIN_GAP_S));
      next_probe_s_ =
          std::min(next_probe_s_, std::max(now + AUTO_RETRY_SETTLE_S, last_probe_s_ + AUTO_RETRY_MIN_GAP_S));
      reachable_ = false;
    }
  }
  cv_.notify_all();
}

bool AutoRetry::probe() {
  try {
    return hooks_.probe ? hooks_.probe() : speech_service_reachable(cfg_);
  } catch (const std::exception& e) {
    logger(LOG_REC)->warn("автоповтор: перевірка мережі впала: {}", e.what());
    return false;
  }
}

void AutoRetry::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const double now = clock_->now_s();
    if (waiting_.empty()) {
      clock_->wait_until(lock, cv_, FOREVER);
      continue;
    }
    // Turned off, or the desktop says there is no network: look again now and then, touching
    // nothing.
    if (!cfg_.get_bool("auto_retry_failed", true) || link_ == LinkState::offline) {
      clock_->wait_until(lock, cv_, now + AUTO_RETRY_PROBE_S);
      continue;
    }
    const double due = std::max(gate_s_, reachable_ ? 0.0 : next_probe_s_);
    if (now < due) {
      clock_->wait_until(lock, cv_, due);
      continue;
    }
    if (!reachable_) {
      lock.unlock();
      const bool ok = probe();
      lock.lock();
      last_probe_s_ = clock_->now_s();
      if (ok) {
        reachable_ = true;
      } else {
        next_probe_s_ = last_probe_s_ + AUTO_RETRY_PROBE_S;
      }
      continue;
    }
    const std::string id = *waiting_.begin();
    // Pauses count from the start of a try: a slow answer does not stretch them.
    const double started = now;
    lock.unlock();
    Attempt attempt;
    try {
      attempt = try_record(id);
    } catch (const std::exception& e) {
      // The store never throws; anything else here must not end the thread and strand the rest.
      logger(LOG_REC)->error("автоповтор {}: {}", id, e.what());
    }
    lock.lock();
    last_try_s_ = started;
    if (!attempt.waits_on) waiting_.erase(id);
    // A failure holds back the next record too, whether or not this one goes on waiting: the next
    // would most likely fail the same way, and in a row that would be a burst.
    if (attempt.request_failed && attempt.for_the_network) {
      gate_s_ = started + auto_retry_pause_s(attempt.tries);
      reachable_ = false;
      next_probe_s_ = 0;
    } else if (attempt.request_failed) {
      gate_s_ = started + AUTO_RETRY_MIN_GAP_S;
    }
  }
}

AutoRetry::Attempt AutoRetry::try_record(const std::string& id) {
  auto log = logger(LOG_REC);
  const auto record = store_.get(id);
  // Deleted, retried by hand, or ended some other way since it was marked.
  if (!record || record->value("status", Json()) != "failed") return {};
  const auto marker = record->find(AUTO_RETRY_KEY);
  if (marker == record->end() || !marker->is_object()) return {};

  const int tries = marker_tries(*marker);
  const double since = marker_since(*marker, clock_->now_s());
  if (tries >= AUTO_RETRY_MAX_TRIES || clock_->now_s() - since >= AUTO_RETRY_MAX_AGE_S) {
    log->warn("автоповтор {}: більше не пробую ({} спроб, перша невдача {:.0f} год тому)", id, tries,
              (clock_->now_s() - since) / 3600);
    store_.update(id, Json::object(), {AUTO_RETRY_KEY});
    return {};
  }

  const Json file = record->value("file", Json());
  const auto path = file.is_string() ? store_.own_audio_file(file.get<std::string>()) : std::nullopt;
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) {
    log->warn("автоповтор {}: {}", id, NO_AUDIO);
    store_.update(id, Json{{"error", NO_AUDIO}}, {AUTO_RETRY_KEY});
    return {};
  }
  std::string why;
  const auto wav = read_file_bytes(*path, &why);
  if (!wav) {
    const std::string error = "Не зміг прочитати WAV: " + why + ": " + path->string();
    log->warn("автоповтор {}: {}", id, error);
    store_.update(id, Json{{"error", utf8_prefix(error, 200)}}, {AUTO_RETRY_KEY});
    return {};
  }

  store_.update(id, Json{{"status", "pending"}, {"error", ""}});
  std::string text;
  std::exception_ptr failure;
  try {
    text = transcribe(*wav, cfg_, api_key_, id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string error = error_text(failure);
    const Json failed{{"status", "failed"}, {"error", utf8_prefix(error, 200)}};
    const int made = tries + 1;
    const bool network = worth_retrying_later(failure);
    if (network && made < AUTO_RETRY_MAX_TRIES) {
      log->warn("автоповтор {}: {} (спроба {} з {})", id, error, made, AUTO_RETRY_MAX_TRIES);
      Json fields = failed;
      fields[AUTO_RETRY_KEY] = auto_retry_marker(made, since);
      store_.update(id, fields);
      return {true, true, true, made};
    }
    log->warn("автоповтор {}: {} (спроба {}, більше не пробую)", id, error, made);
    store_.update(id, failed, {AUTO_RETRY_KEY});
    return {false, true, network, made};
  }
  if (text.empty()) {
    store_.update(id, Json{{"status", "empty"}, {"error", "silence"}}, {AUTO_RETRY_KEY});
    return {};
  }

  // The send command is cut as in a live dictation but never acted on: nothing is pasted, and
  // Enter now would go to whatever window has the focus by then.
  const DictationText done = finish_dictation_text(text, cfg_, groq_key_, {}, [&](const std::string& error) {
    log->warn("автоповтор {}: cleanup не вдався ({}), беру текст після правил", id, error);
  });
  store_.update(id, Json{{"status", "ok"}, {"text", done.text}, {"error", ""}}, {AUTO_RETRY_KEY});
  log->info("автоповтор: запис {} розпізнано ({} симв.)", id, QString::fromStdString(done.text).toUcs4().size());
  if (hooks_.set_clipboard && hooks_.set_clipboard(done.text)) {
    if (hooks_.recognized) hooks_.recognized(id, done.text);
  } else {
    log->error("автоповтор {}: буфер обміну не відповів — текст лише в історії", id);
  }
  return {};
}

}  // namespace dorlix
