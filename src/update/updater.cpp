#include "update/updater.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "platform/shell_open.h"
#include "platform/system_info.h"
#include "speech/cloud_url.h"
#include "speech/http_client.h"

#include <QCryptographicHash>
#include <QFile>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>

namespace dorlix {
namespace {

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
}

std::string lower(std::string text) {
  // The character goes through unsigned char because std::tolower is undefined for negative
  // values, which bytes of non-ASCII text can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Compares case exactly, unlike secure_or_local below, so a manifest link has to be written with a
// lower-case scheme.
bool starts_with_https(const std::string& url) { return url.rfind("https://", 0) == 0; }

// The feed carries the only digest, so it never travels in clear; a server on this machine is
// not on any line.
bool secure_or_local(const std::string& url) { return lower(url.substr(0, 8)) == "https://" || _is_local_url(url); }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Redirects are followed here rather than by curl, so that every hop is checked before it is
// asked for.
HttpResponse fetch_manifest(std::string url, double timeout_s) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  for (int hop = 0;; ++hop) {
    if (!secure_or_local(url)) throw UserError(hop == 0 ? INSECURE_MANIFEST_ERROR : INSECURE_REDIRECT_ERROR);
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0)
      throw NetworkError("сервер оновлень не відповів за " + std::to_string(std::lround(timeout_s)) + " с", true);
    HttpResponse response = http_get(url, {{"User-Agent", cloud_user_agent()}}, left, false);
    const std::string location = response.header("location");
    if (!is_redirect(response.status) || location.empty()) return response;
    if (hop == MANIFEST_MAX_REDIRECTS) throw UserError("забагато переадресацій на сервері оновлень");
    const QUrl next = QUrl(QString::fromStdString(url)).resolved(QUrl(QString::fromStdString(location)));
    if (!next.isValid()) throw UserError("сервер оновлень переадресував на неправильну адресу");
    url = next.toString(QUrl::FullyEncoded).toStdString();
  }
}

std::timed_mutex download_slot;
// Mirrors the mutex, which cannot be asked whether it is held; downloading() reads this without
// locking.
std::atomic<bool> slot_taken{false};

// The program's one download: a second one would clear the folder under the first.
class DownloadSlot {
 public:
  DownloadSlot() : lock_(download_slot, std::defer_lock) {
    // Throwing from either constructor skips the destructor, so a failed attempt does not clear
    // slot_taken under the real holder.
    if (!lock_.try_lock_for(std::chrono::duration<double>(DOWNLOAD_SLOT_WAIT_S))) throw UserError(DOWNLOAD_BUSY_ERROR);
    slot_taken = true;
  }
  // Taken only if free: the GUI thread never waits for a download.
  explicit DownloadSlot(std::try_to_lock_t) : lock_(download_slot, std::try_to_lock) {
    if (!lock_.owns_lock()) throw UserError(DOWNLOAD_BUSY_ERROR);
    slot_taken = true;
  }
  // The body runs before lock_ is destroyed, so the flag falls while the mutex is still held and
  // cannot overwrite the next holder's true.
  ~DownloadSlot() { slot_taken = false; }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;

 private:
  std::unique_lock<std::timed_mutex> lock_;
};

// A name no other download uses, so nothing else ever writes into this one's file.
std::filesystem::path unique_partial(const std::filesystem::path& folder, const std::string& name) {
  static std::mutex mutex;
  static std::mt19937_64 gen{std::random_device{}()};
  // The generator is shared by every call and is not thread-safe by itself.
  std::lock_guard lock(mutex);
  for (;;) {
    char suffix[20];
    // Sixteen hex digits and the terminator take 17 of the 20 bytes.
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(gen()));
    std::filesystem::path candidate = folder / ("." + name + "." + suffix);
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec) && !std::filesystem::exists(candidate.string() + ".part", ec)) {
      return candidate;
    }
  }
}

// Empty when the file cannot be read.
std::string file_sha256(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash digest(QCryptographicHash::Sha256);
  // addData reads the device to its end and returns false on a read error, so an incomplete hash
  // is not returned.
  if (!digest.addData(&file)) return {};
  return digest.result().toHex().toStdString();
}

std::string string_field(const Json& object, const char* name) {
  auto it = object.find(name);
  // A value of another type reads as empty, the same as a missing field, so callers need only the
  // emptiness check.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// 64 hexadecimal digits once trimmed, either case; lower case out, empty when not.
std::string normalized_sha256(const Json& object) {
  std::string digest = lower(trim(string_field(object, "sha256")));
  if (digest.size() != 64) return {};
  if (!std::all_of(digest.begin(), digest.end(), [](unsigned char c) { return std::isxdigit(c); })) return {};
  return digest;
}

// `size` may be missing; when present it must be a whole number of bytes.
bool read_size(const Json& object, std::uint64_t& size) {
  auto it = object.find("size");
  // A missing or null size leaves `size` untouched, at the caller's 0, which the download treats
  // as unknown.
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    size = it->get<std::uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<long long>() >= 0) {
    size = static_cast<std::uint64_t>(it->get<long long>());
    return true;
  }
  // Negative numbers, strings and fractions end here, and so does 10.0, which JSON parsing stores
  // as a float.
  return false;
}

std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

bool ends_with_deb(const std::string& url) {
  // The query and fragment go first, so "app.DEB?x=1" passes and "app.zip?f=.deb" does not.
  const std::string path = lower(without_query(url));
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".deb") == 0;
}

void reject(const std::string& reason) { logger(LOG_MAIN)->warn("оновлення відхилено: {}", reason); }

std::optional<UpdatePackage> read_package(const Json& member, const std::string& platform) {
  const std::string where = platform + ": ";
  if (!member.is_object()) {
    reject(where + "не JSON-об'єкт");
    return std::nullopt;
  }
  UpdatePackage package;
  package.url = trim(string_field(member, "url"));
  if (!starts_with_https(package.url)) {
    reject(where + "посилання не https");
    return std::nullopt;
  }
  if (!ends_with_deb(package.url)) {
    reject(where + "посилання не на .deb");
    return std::nullopt;
  }
  package.sha256 = normalized_sha256(member);
  if (package.sha256.empty()) {
    reject(where + "немає коректного sha256");
    return std::nullopt;
  }
  if (!read_size(member, package.size)) {
    reject(where + "size не є цілим числом");
    return std::nullopt;
  }
  return package;
}

// Takes the first three digit runs and skips everything between them: "v1.12.3-beta4" gives {1,
// 12, 3} and "2.1" gives {2, 1, 0}. A suffix number counts if fewer than three came before it:
// "1.2-rc3" equals "1.2.3".
std::array<long long, 3> version_triple(const std::string& version) {
  std::array<long long, 3> triple{0, 0, 0};
  std::size_t filled = 0;
  for (std::size_t i = 0; i < version.size() && filled < 3;) {
    if (!std::isdigit(static_cast<unsigned char>(version[i]))) {
      ++i;
      continue;
    }
    // Growth stops once the value passes 10^14, so it peaks just above 10^15 and cannot overflow a
    // long long.
    long long value = 0;
    for (; i < version.size() && std::isdigit(static_cast<unsigned char>(version[i])); ++i) {
      // A run too long for a number still orders above any shorter one.
      value = value > 100000000000000LL ? value : value * 10 + (version[i] - '0');
    }
    triple[filled++] = value;
  }
  return triple;
}

}  // namespace

std::string default_update_url() { return std::string(DEFAULT_CLOUD_URL) + "/update.json"; }

std::optional<UpdateManifest> read_manifest(const Json& body, const std::string& platform,
                                            const std::string& local_version) {
  auto log = logger(LOG_MAIN);
  if (!body.is_object()) {
    log->info("перевірка оновлень не вдалась: {}", "маніфест не є JSON-об'єктом");
    return std::nullopt;
  }
  UpdateManifest manifest;
  manifest.raw = body;
  manifest.version = trim(string_field(body, "version"));
  if (manifest.version.empty() || !Updater::is_newer(manifest.version, local_version)) {
    log->debug("оновлень немає (сервер: {}, у нас: {})", manifest.version, local_version);
    return std::nullopt;
  }
  // The top-level url, sha256 and size must be valid even though only the platform's own entry is
  // downloaded; one bad field rejects the whole manifest.
  if (!starts_with_https(trim(string_field(body, "url")))) {
    reject("посилання не https");
    return std::nullopt;
  }
  if (normalized_sha256(body).empty()) {
    reject("немає коректного sha256");
    return std::nullopt;
  }
  std::uint64_t shared_size = 0;
  if (!read_size(body, shared_size)) {
    reject("size не є цілим числом");
    return std::nullopt;
  }
  // No entry for this platform is an ordinary outcome, logged at debug level rather than as a
  // rejection.
  auto member = body.find(platform);
  if (member == body.end()) {
    log->debug("оновлення {} не має пакета для {}", manifest.version, platform);
    return std::nullopt;
  }
  auto package = read_package(*member, platform);
  if (!package) return std::nullopt;
  manifest.package = *package;
  manifest.notes = trim(string_field(body, "notes"));
  auto critical = body.find("critical");
  // Only a JSON true counts; a missing field, 1 or "true" leaves the update skippable.
  manifest.critical = critical != body.end() && critical->is_boolean() && critical->get<bool>();
  log->info("є оновлення: {} -> {}", local_version, manifest.version);
  return manifest;
}

std::string package_file_name(const std::string& url) {
  const std::string address = without_query(url);
  const auto scheme = address.find("://");
  // The search starts after "://", otherwise the scheme's own slashes would pass for a path and
  // the host would become the file name.
  const auto path_start = address.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string name = path_start == std::string::npos ? "" : address.substr(address.rfind('/') + 1);
  // The name is joined to the updates folder, so "." and ".." and names with a backslash, a
  // separator on some systems, give way to the fallback, as does an address ending in "/".
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos) {
    return FALLBACK_PACKAGE_NAME;
  }
  return name;
}

Updater::Updater(const Config& cfg, std::filesystem::path data_dir, UpdaterOptions options)
    : cfg_(cfg), data_dir_(std::move(data_dir)), options_(std::move(options)) {
  if (options_.platform.empty()) options_.platform = package_platform();
  if (!options_.open) options_.open = shell_open;
}

bool Updater::is_newer(const std::string& remote, const std::string& local) {
  // Arrays compare element by element as numbers, so 1.10.0 is newer than 1.9.9; equal triples are
  // not newer.
  return version_triple(remote) > version_triple(local);
}

std::optional<UpdateManifest> Updater::check(double timeout_s) {
  std::optional<UpdateManifest> found;
  std::string error;
  try {
    std::string url = trim(cfg_.get_string("update_url"));
    if (url.empty()) url = default_update_url();
    const HttpResponse response = fetch_manifest(url, timeout_s);
    raise_for_status(response);
    // A refused or older manifest returns nothing without throwing, so it leaves the check error
    // empty; only exceptions fill it.
    found = read_manifest(parse_json_body(response), options_.platform);
  } catch (const std::exception& e) {
    error = e.what();
    logger(LOG_MAIN)->info("перевірка оновлень не вдалась: {}", error);
  }
  // Locked only after the network work, so latest() and check_error() do not wait for a request.
  // Success clears the old error, while an empty result keeps the earlier latest_.
  std::lock_guard lock(latest_mutex_);
  check_error_ = error;
  if (found) latest_ = found;
  return found;
}

std::string Updater::check_error() const {
  std::lock_guard lock(latest_mutex_);
  return check_error_;
}

bool Updater::downloading() { return slot_taken; }

std::optional<UpdateManifest> Updater::latest() const {
  std::lock_guard lock(latest_mutex_);
  return latest_;
}

std::filesystem::path Updater::download(const UpdateManifest& manifest, const std::function<void(double)>& progress,
                                        const std::atomic<bool>* cancelled) {
  namespace fs = std::filesystem;
  const std::string expected = lower(trim(manifest.package.sha256));
  if (!secure_or_local(manifest.package.url)) throw UserError(INSECURE_PACKAGE_ERROR);
  const fs::path folder = updates_dir();
  std::error_code ec;
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) {
    throw UserError("не можу завантажити: " + folder.string() + " — файл, а не тека");
  }
  DownloadSlot slot;
  auto stop_asked = [cancelled] { return cancelled && cancelled->load(); };
  if (stop_asked()) throw UserError(DOWNLOAD_CANCELLED_ERROR);
  fs::create_directories(folder, ec);
  if (ec) throw UserError("не вдалося створити теку " + folder.string() + ": " + ec.message());
  // The folder holds only the package being fetched.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  const fs::path target = folder / package_file_name(manifest.package.url);
  const fs::path partial = unique_partial(folder, target.filename().string());
  auto drop_partial = [&] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };

  QCryptographicHash digest(QCryptographicHash::Sha256);
  std::string chunk;
  chunk.reserve(DOWNLOAD_CHUNK_BYTES);
  std::uint64_t received = 0;
  std::uint64_t announced = 0;
  bool oversized = false;
  const std::uint64_t size = manifest.package.size;

  auto take_chunk = [&] {
    if (chunk.empty()) return;
    digest.addData(QByteArrayView(chunk.data(), static_cast<qsizetype>(chunk.size())));
    received += chunk.size();
    chunk.clear();
    const std::uint64_t total = size > 0 ? size : announced;
    if (progress && total > 0) progress(static_cast<double>(received) / static_cast<double>(total));
  };
  auto on_data = [&](const char* data, std::size_t length) {
    if (stop_asked()) return false;
    if (size > 0 && received + chunk.size() + length > size) {
      oversized = true;
      return false;
    }
    while (length > 0) {
      const std::size_t n = std::min(length, DOWNLOAD_CHUNK_BYTES - chunk.size());
      chunk.append(data, n);
      data += n;
      length -= n;
      if (chunk.size() == DOWNLOAD_CHUNK_BYTES) take_chunk();
    }
    return true;
  };
  // Runs on a quiet line too, so a cancel does not wait for the next byte.
  auto on_progress = [&](std::uint64_t, std::uint64_t total) {
    announced = total;
    return !stop_asked();
  };

  try {
    http_download(manifest.package.url, {{"User-Agent", cloud_user_agent()}}, partial,
                  options_.download_stall_timeout_s, on_progress, on_data);
  } catch (const UserError&) {
    drop_partial();
    if (oversized) throw UserError("сервер надіслав більше за заявлені " + std::to_string(size) + " байт");
    if (stop_asked()) throw UserError(DOWNLOAD_CANCELLED_ERROR);
    throw;
  } catch (...) {
    drop_partial();
    throw;
  }
  take_chunk();
  const std::string computed = lower(digest.result().toHex().toStdString());
  if (expected.empty() || computed != expected) {
    drop_partial();
    throw UserError(DIGEST_MISMATCH_ERROR);
  }
  if (stop_asked()) {
    drop_partial();
    throw UserError(DOWNLOAD_CANCELLED_ERROR);
  }
  fs::rename(partial, target, ec);
  if (ec) {
    drop_partial();
    throw UserError("не вдалося зберегти файл " + target.string() + ": " + ec.message());
  }
  logger(LOG_MAIN)->info("оновлення завантажено: {} ({:.1f} МБ)", target.string(),
                         static_cast<double>(received) / 1048576.0);
  return target;
}

bool Updater::install(const std::filesystem::path& package, const std::string& sha256) {
  auto log = logger(LOG_MAIN);
  {
    // No download may touch the folder between this hash and the hand-off.
    DownloadSlot slot(std::try_to_lock);
    // Hashed again from disk, since time passes between the download and this call and the file
    // may have changed meanwhile.
    const std::string computed = file_sha256(package);
    if (computed.empty()) {
      log->error("пакет оновлення не прочитався: {}", package.string());
      throw UserError(PACKAGE_UNREADABLE_ERROR);
    }
    if (computed != lower(trim(sha256))) {
      log->error("пакет оновлення змінився після перевірки: {}", package.string());
      // A file that no longer matches is removed, so a retry has to fetch it anew; an unreadable
      // one above is left in place.
      std::error_code ignored;
      std::filesystem::remove(package, ignored);
      throw UserError(DIGEST_MISMATCH_ERROR);
    }
    log->info("запускаю інсталятор оновлення: {}", package.string());
    // The desktop's installer shows the package and asks for the administrator's password; a
    // user program never installs system packages itself.
    if (options_.open(package.string())) return true;
  }
  log->warn("інсталятор пакетів не відкрився, відкриваю теку {}", package.parent_path().string());
  // Opening the folder also returns true: the result means that something was opened for the user,
  // not that the package was installed.
  if (options_.open(package.parent_path().string())) return true;
  log->error("інсталятор не запустився");
  return false;
}

}  // namespace dorlix
