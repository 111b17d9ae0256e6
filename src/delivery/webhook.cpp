/*
 * Posts finished meetings as JSON, signed when a secret is set, to the configured https address
 * and keeps a copy on disk while the outcome is open. A direct delivery writes the queue file
 * first, tries several times, then removes the file or leaves it behind. A later flush walks the
 * leftovers and stores a failure count inside each file; refused or repeatedly failing ones are
 * set aside under another suffix. Both paths switch to a shortened stub when the body exceeds the
 * limit or draws a 413. A process-wide name registry tells the flush which files a direct delivery
 * holds.
 */
#include "delivery/webhook.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/threads.h"
#include "delivery/meeting_record.h"
#include "platform/shell_open.h"
#include "speech/http_client.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QSaveFile>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

namespace dorlix {
namespace fs = std::filesystem;

namespace {

auto wlog() { return logger(LOG_MAIN); }

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

std::string sha256_hex(const std::string& data) {
  return QCryptographicHash::hash(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// A missing key or a value of another type gives an empty string, so payloads read back from disk
// need no type checks by the callers.
std::string string_member(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Byte length of the first `chars` code points of valid UTF-8.
std::size_t utf8_prefix_bytes(const std::string& text, std::size_t chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. For "Зум"
    // and chars = 2, the third lead byte is met at index 4 with count already 2, and 4 is
    // returned. A shorter text yields its full length.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == chars) return i;
      ++count;
    }
  }
  return text.size();
}

// Whole files only: a crash mid-write leaves the old file or none, never half of one.
bool save_file(const fs::path& path, const std::string& content, std::string* error = nullptr) {
  QSaveFile file(qpath(path));
  // The chain stops at its first failure. Only commit puts the new content in place of the old
  // file, so a short write leaves the destination untouched.
  const bool ok =
      file.open(QIODevice::WriteOnly) &&
      file.write(content.data(), static_cast<qint64>(content.size())) == static_cast<qint64>(content.size()) &&
      file.commit();
  if (!ok && error) *error = file.errorString().toStdString();
  return ok;
}

// Queue files a direct delivery of this process is working on; the flush leaves them alone.
class InFlight {
 public:
  explicit InFlight(std::string name) : name_(std::move(name)) {
    std::lock_guard lock(mutex());
    names().insert(name_);
  }
  ~InFlight() {
    std::lock_guard lock(mutex());
    names().erase(name_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  static bool busy(const std::string& name) {
    std::lock_guard lock(mutex());
    return names().count(name) > 0;
  }

 private:
  // Guards names(): the constructor, the destructor and busy() lock it before touching the set,
  // because deliveries and the flush can run on different threads.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::multiset<std::string>& names() {
    static std::multiset<std::string> n;
    return n;
  }
  std::string name_;
};

HttpResponse post_body(const WebhookEnv& env, const std::string& url, const SignedBody& signed_body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = signed_body.headers;
  request.body = signed_body.body;
  request.timeout_s = env.timeout_s;
  // The callers check only the configured address for https, so the same demand is passed along
  // for the hops a redirect adds.
  request.follow_redirects = true;
  request.redirects_https_only = true;
  return http_send(request);
}

void pause_for(const WebhookEnv& env, double seconds) {
  if (env.sleep) {
    env.sleep(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// Read from the configuration on each call, so a stub or a queued payload is signed with the
// secret in force when it is built.
std::string current_secret(const WebhookEnv& env) { return trim_text(env.cfg->get_string("webhook_secret", "")); }

std::string status_error(long status) { return "код " + std::to_string(status); }

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

fs::path _webhook_queue_dir(const fs::path& data_dir) { return data_dir / "webhook-queue"; }

// content_sha256 covers exactly the bytes stored in transcript_markdown, so a receiver can check
// the text it got. The same object is what the queue file holds, which lets a flush rebuild the
// request without the transcript file.
Json build_webhook_payload(const std::string& transcript, const fs::path& path, const std::string& meeting_id,
                           std::chrono::system_clock::time_point finished) {
  Json payload = Json::object();
  payload["event"] = "meeting.completed";
  payload["app"] = "dorlix";
  payload["app_version"] = APP_VERSION;
  payload["meeting_id"] = meeting_id;
  payload["title"] = meeting_title(transcript, path);
  payload["finished_at"] = iso_local_time(finished);
  payload["file_name"] = path.filename().string();
  payload["transcript_markdown"] = transcript;
  payload["summary_markdown"] = meeting_summary(transcript);
  payload["content_sha256"] = sha256_hex(transcript);
  return payload;
}

// Accepts a number or an integer typed as text; unusable values become 0. A limit at or below
// WEBHOOK_MIN_MAX_BODY yields the default, not the minimum.
std::size_t _webhook_max_body(const Config& cfg) {
  const Json value = cfg.get("webhook_max_body");
  long long limit = 0;
  if (value.is_number()) {
    const double number = value.get<double>();
    // Casting a double beyond the range of long long is undefined, so NaN, infinities and
    // magnitudes from 9e18 up stay at 0; the type ends near 9.22e18.
    if (std::isfinite(number) && std::abs(number) < 9e18) limit = static_cast<long long>(number);
  } else if (value.is_string()) {
    const std::string text = trim_text(value.get<std::string>());
    std::size_t used = 0;
    try {
      limit = std::stoll(text, &used);
      // stoll stops at the first character it cannot use: "1e6" parses as 1 with used = 1 out of
      // 3, so the text is rejected.
      if (used != text.size()) limit = 0;
    } catch (const std::exception&) {
      limit = 0;
    }
  }
  return limit > static_cast<long long>(WEBHOOK_MIN_MAX_BODY) ? static_cast<std::size_t>(limit)
                                                              : WEBHOOK_DEFAULT_MAX_BODY;
}

std::string webhook_signature(const std::string& body, const std::string& secret) {
  const QByteArray key(secret.data(), static_cast<qsizetype>(secret.size()));
  const QByteArray data(body.data(), static_cast<qsizetype>(body.size()));
  return "sha256=" + QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256).toHex().toStdString();
}

SignedBody _sign_body(const Json& payload, const std::string& secret) {
  SignedBody out;
  // Serialised once: the signature is computed over these very bytes and the same string is sent.
  // Changing the body afterwards would make the signature wrong.
  out.body = dump_json_spaced(payload);
  out.headers = {{"User-Agent", std::string("Dorlix/") + APP_VERSION}, {"Content-Type", "application/json"}};
  const std::string key = trim_text(secret);
  // A blank secret means an unsigned request: the header is left out altogether.
  if (!key.empty()) out.headers.emplace_back("X-Dorlix-Signature", webhook_signature(out.body, key));
  return out;
}

// Works on a copy, so the caller's payload, and with it the queue file, keeps the full text. The
// input has to be the full payload, because the byte count and the full hash are taken from it.
Json _webhook_stub(const Json& payload) {
  const std::string full = string_member(payload, "transcript_markdown");
  Json stub = payload;
  std::string head = full.substr(0, utf8_prefix_bytes(full, STUB_HEAD_CHARS));
  head += "\n\n---\n**Транскрипт обрізано:** повний текст (" + std::to_string(full.size()) +
          " байт) перевищив ліміт тіла вебхука. Повну версію візьми pull-звіркою за meeting_id.\n";
  // Hashed after the notice is appended, so it matches transcript_markdown as sent, and before the
  // next line moves head away. The hash of the whole text goes to full_content_sha256.
  stub["content_sha256"] = sha256_hex(head);
  stub["transcript_markdown"] = std::move(head);
  stub["transcript_truncated"] = true;
  stub["transcript_bytes"] = full.size();
  stub["full_content_sha256"] = payload.contains("content_sha256") ? payload["content_sha256"] : Json("");
  return stub;
}

// Sets the stub flag, which stops the callers from shortening again when the stub itself draws a
// 413. `was` is the size of the body being replaced and serves only the log line.
SignedBody _restub(const Json& payload, const std::string& secret, std::size_t was, const std::string& name) {
  SignedBody stub = _sign_body(_webhook_stub(payload), secret);
  stub.stub = true;
  wlog()->warn("вебхук: {} завеликий ({} КБ) — шлю заглушку ({} КБ), повний текст лишається локально", name, was / 1024,
               stub.body.size() / 1024);
  return stub;
}

// Equal meeting ids give equal names, so storing a meeting again replaces its file, and a name
// held by InFlight can be compared with the one found on disk. Without an id the file name is
// used, then the clock.
std::string webhook_queue_name(const Json& payload) {
  std::string base = string_member(payload, "meeting_id");
  if (base.empty()) base = string_member(payload, "file_name");
  if (base.empty()) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char text[48];
    std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(now).count());
    base = text;
  }
  std::string safe;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < base.size() && chars < 80; ++i) {
    const unsigned char c = static_cast<unsigned char>(base[i]);
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    const bool keep = std::isalnum(c) != 0 && c < 0x80;
    // A character outside ASCII becomes one underscore: "Зум 1" turns into "____1". Slashes are
    // replaced as well, so the name cannot point out of the queue folder.
    safe += keep || c == '.' || c == '_' || c == '-' ? static_cast<char>(c) : '_';
    ++chars;
  }
  return safe + ".json";
}

namespace {

// Shared by the copy made before a delivery and by _queue_webhook, which adds the log lines.
// `error` is filled only on failure.
std::optional<fs::path> write_queue_file(const fs::path& data_dir, const Json& payload, std::string& error) {
  const fs::path dir = _webhook_queue_dir(data_dir);
  fs::path file = dir / webhook_queue_name(payload);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  if (!save_file(file, dump_json_spaced(payload), &error)) return std::nullopt;
  return file;
}

}  // namespace

std::optional<fs::path> _queue_webhook(const fs::path& data_dir, const Json& payload) {
  std::string error;
  std::optional<fs::path> file = write_queue_file(data_dir, payload, error);
  if (file) {
    wlog()->info("вебхук покладено в чергу: {}", file->filename().string());
  } else {
    wlog()->error("не зміг покласти вебхук у чергу: {}", error);
  }
  return file;
}

std::string url_for_log(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url));
  // Receivers often carry their secret in the path or the query, so only the server is named.
  if (!parsed.isValid() || parsed.host().isEmpty()) return "(адреса)";
  return parsed.toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
      .toStdString();
}

void _send_meeting_webhook(const WebhookEnv& env, const fs::path& transcript, const MeetingLineSink& window,
                           const std::string& meeting_id) {
  const std::string url = trim_text(env.cfg->get_string("webhook_url", ""));
  if (url.empty()) return;
  if (!url.starts_with("https://")) {
    wlog()->warn("webhook відхилено: адреса не https");
    add_ai_line(window, "Вебхук пропущено: адреса має бути https://");
    return;
  }
  const auto text = read_transcript_text(transcript);
  if (!text) {
    wlog()->error("webhook: не зміг прочитати {}", transcript.string());
    return;
  }
  const Json payload =
      build_webhook_payload(*text, transcript, meeting_id, env.now ? env.now() : std::chrono::system_clock::now());
  const std::string name = transcript.filename().string();
  const std::size_t limit = _webhook_max_body(*env.cfg);

  // Registered before the queue file is written and held until return, so a flush running
  // meanwhile skips the file instead of sending the meeting a second time.
  InFlight busy(webhook_queue_name(payload));
  // Kept on disk from the start so that a kill mid-delivery loses nothing; it only counts as
  // queued if the delivery fails.
  std::string write_error;
  std::optional<fs::path> queued = write_queue_file(env.data_dir, payload, write_error);
  // Not fatal: the delivery goes on without a copy, and storing is tried once more if all tries
  // fail.
  if (!queued) wlog()->warn("вебхук: не зміг зберегти копію до доставки: {}", write_error);

  SignedBody body = _sign_body(payload, current_secret(env));
  if (body.body.size() > limit) {
    body = _restub(payload, current_secret(env), body.body.size(), name);
    add_ai_line(window, "Транскрипт завеликий для вебхука — передано скорочений запис, повний лишився локально.");
  }

  std::string error;
  // One try per entry of pauses_s, each failure followed by its pause. Any failing status is
  // retried here, 4xx included; only the flush tells refusals apart.
  for (double pause : env.pauses_s) {
    try {
      HttpResponse response = post_body(env, url, body);
      // The shortened body goes out at once within the same try. It then stays in `body` for the
      // later tries, so a receiver that keeps answering 413 does not cause another stub to be
      // built.
      if (response.status == 413 && !body.stub) {
        body = _restub(payload, current_secret(env), body.body.size(), name);
        response = post_body(env, url, body);
      }
      // Redirects are followed, so a final 3xx means no receiver took the body.
      if (response.status >= 200 && response.status < 300) {
        wlog()->info("webhook OK ({})", url_for_log(url));
        if (queued) {
          std::error_code ec;
          fs::remove(*queued, ec);
          if (ec) wlog()->warn("черга: не зміг прибрати {}: {}", queued->filename().string(), ec.message());
        }
        add_ai_line(window, "📤 Транскрипт передано у вебхук.");
        return;
      }
      error = status_error(response.status);
    } catch (const std::exception& e) {
      error = e.what();
    }
    wlog()->warn("webhook не вдався ({}), повтор через {} с", error, seconds_text(pause));
    pause_for(env, pause);
  }
  std::error_code ec;
  // The early copy may have failed to write or may have disappeared since; in both cases the
  // payload is written again.
  if (queued && fs::is_regular_file(*queued, ec)) {
    wlog()->info("вебхук покладено в чергу: {}", queued->filename().string());
  } else {
    queued = _queue_webhook(env.data_dir, payload);
  }
  if (queued) {
    wlog()->warn("webhook не вдався, поклав у чергу: {}", error);
  } else {
    wlog()->error("webhook не вдався, у чергу не покладено: {}", error);
  }
  add_ai_line(window, "Вебхук не відповів: " + error);
}

namespace {

void park(const WebhookEnv& env, const fs::path& file, Json payload, const std::string& reason) {
  // A name ending in ".json.parked" fails the flush's ".json" test, so later passes leave the file
  // alone.
  const fs::path parked = file.string() + ".parked";
  payload["_parked_reason"] = reason;
  std::string error;
  // The parked copy is written before the original is removed: a crash in between leaves both
  // files, never neither.
  if (save_file(parked, dump_json_spaced(payload), &error)) {
    wlog()->warn("черга: {} відкладено ({}) — решта черги йде далі. Файл: {}", file.filename().string(), reason,
                 parked.string());
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) wlog()->warn("черга: не зміг прибрати {} після відкладення: {}", file.filename().string(), ec.message());
  } else {
    // The queue file stays, so the meeting is not lost; it is tried again next start.
    wlog()->error("черга: не зміг відкласти {} ({}): {} — лишається в черзі", file.filename().string(), reason, error);
  }
  std::string title = string_member(payload, "title");
  if (title.empty()) title = file.filename().string();
  _notify_parked(env, title, reason, file.parent_path());
}

// Takes the counter out of the payload as well as reading it, so this bookkeeping is neither sent
// nor signed. A missing or non-numeric counter counts as 0.
int take_attempts(Json& payload) {
  auto it = payload.find("_attempts");
  if (it == payload.end()) return 0;
  int attempts = 0;
  if (it->is_number() && std::isfinite(it->get<double>())) {
    // Clamped as a double first, because converting an out-of-range value to int is undefined. A
    // stored 1e300 becomes QUEUE_MAX_ATTEMPTS, so one more failure parks the file.
    attempts = static_cast<int>(std::clamp(it->get<double>(), 0.0, static_cast<double>(QUEUE_MAX_ATTEMPTS)));
  }
  payload.erase(it);
  return attempts;
}

std::optional<Json> read_queue_file(const fs::path& file) {
  QFile in(qpath(file));
  if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
  const std::string text = in.readAll().toStdString();
  // Depth is checked on the raw text, before a value exists whose copying would recurse once per
  // level. With exceptions off, bad JSON parses to a discarded value, which the object test below
  // turns away.
  if (in.error() != QFileDevice::NoError || !json_nesting_within(text)) return std::nullopt;
  Json payload = Json::parse(text, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  return payload;
}

}  // namespace

// Makes one pass in name order. A delivered file is removed, a refused one parked, and one that
// failed otherwise stays with a higher count until it reaches QUEUE_MAX_ATTEMPTS.
void flush_webhook_queue(const WebhookEnv& env) {
  const std::string url = trim_text(env.cfg->get_string("webhook_url", ""));
  if (!url.starts_with("https://")) return;
  const fs::path qdir = _webhook_queue_dir(env.data_dir);
  std::vector<std::string> names;
  std::error_code ec;
  // Names are collected first because the loop below removes and rewrites files in this folder,
  // and whether a running iterator notices such changes is unspecified. A missing folder sets ec,
  // which ends the flush quietly.
  for (fs::directory_iterator it(qdir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.ends_with(".json") && it->is_regular_file(type_ec)) names.push_back(name);
  }
  if (ec) return;
  std::sort(names.begin(), names.end());

  // Counts failures in a row across files. A delivery or a refusal resets it, since both show that
  // the receiver answers; parking after too many attempts resets it too.
  int consecutive = 0;
  for (const std::string& name : names) {
    if (InFlight::busy(name)) continue;
    const fs::path file = qdir / name;
    std::optional<Json> read = read_queue_file(file);
    if (!read) {
      if (!fs::exists(file)) continue;  // delivered meanwhile by a direct delivery
      wlog()->warn("черга: {} пошкоджений, прибираю", name);
      std::error_code rm;
      fs::remove(file, rm);
      continue;
    }
    Json payload = std::move(*read);
    int attempts = take_attempts(payload);

    std::string error;
    std::optional<std::string> refusal;
    try {
      const std::size_t limit = _webhook_max_body(*env.cfg);
      SignedBody body = _sign_body(payload, current_secret(env));
      if (body.body.size() > limit) body = _restub(payload, current_secret(env), body.body.size(), name);
      HttpResponse response = post_body(env, url, body);
      if (response.status == 413 && !body.stub) {
        body = _restub(payload, current_secret(env), body.body.size(), name);
        response = post_body(env, url, body);
      }
      const long status = response.status;
      if (status >= 200 && status < 300) {
        fs::remove(file);
        wlog()->info("догнали вебхук з черги: {}{}", name, body.stub ? " (заглушкою)" : "");
        consecutive = 0;
        continue;
      }
      // Other 4xx codes mean the receiver rejects this request, so a 404 parks the file at once.
      // 408 and 429 are temporary by definition and count as attempts, like a 503. A 413 gets here
      // only after the stub was refused too.
      if (status >= 400 && status < 500 && status != 408 && status != 429) {
        refusal = "приймач відмовив: " + std::to_string(status);
      } else {
        error = status_error(status);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }

    if (refusal) {
      park(env, file, std::move(payload), *refusal);
      consecutive = 0;
      continue;
    }
    ++attempts;
    ++consecutive;
    if (attempts >= QUEUE_MAX_ATTEMPTS) {
      park(env, file, std::move(payload), std::to_string(attempts) + " невдалих спроб (" + error + ")");
      consecutive = 0;
      continue;
    }
    // Put back only now, after the body was built without it. A file's first failure stores 1, and
    // the next flush continues from there.
    payload["_attempts"] = attempts;
    save_file(file, dump_json_spaced(payload));
    wlog()->warn("черга: {} не пройшов (спроба {}/{}): {}", name, attempts, QUEUE_MAX_ATTEMPTS, error);
    // Two failures in a row end the pass, so the remaining files are not charged an attempt for a
    // receiver that is down.
    if (consecutive >= 2) {
      wlog()->warn("черга: приймач недоступний, спробуємо наступного разу");
      return;
    }
  }
}

void start_webhook_flush(WebhookEnv env, double delay_s) {
  // The thread is detached, so it owns its copy of env; whatever env.cfg points to has to stay
  // valid until the flush is done.
  start_background("webhook-flush", [env = std::move(env), delay_s] {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay_s));
    flush_webhook_queue(env);
  });
}

void _notify_parked(const WebhookEnv& env, const std::string& title, const std::string& reason, const fs::path& qdir) {
  if (!env.toast) {
    wlog()->warn("не зміг показати плашку про відкладений вебхук");
    return;
  }
  const std::string text =
      "Зустріч «" + title + "» не пішла у вебхук:\n" + reason + "\nТранскрипт лишається на компʼютері.";
  // The button may be pressed after this function has returned, so its callback captures copies of
  // the opener and the folder, not references.
  auto open = env.open_folder;
  const std::string folder = qdir.string();
  // park calls this outside the flush's own try block, so an exception escaping here would end the
  // pass and leave the remaining files unsent.
  try {
    env.toast(text, {{"Показати теку",
                      [open, folder] {
                        if (open) {
                          open(folder);
                        } else {
                          shell_open(folder);
                        }
                      },
                      false},
                     {"Зрозуміло", nullptr, true}});
  } catch (const std::exception& e) {
    wlog()->warn("не зміг показати плашку про відкладений вебхук: {}", e.what());
  }
}

}  // namespace dorlix
