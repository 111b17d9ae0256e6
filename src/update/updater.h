#pragma once

#include "core/json.h"
#include "core/paths.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace dorlix {

class Config;

inline constexpr double MANIFEST_TIMEOUT_S = 15;
// Bounds every pause between bytes, not the whole download: a slow line still gets there.
inline constexpr double DOWNLOAD_TIMEOUT_S = 120;
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 262144;
inline constexpr const char* UPDATES_FOLDER = "updates";
// Used when the address does not end in a usable file name.
inline constexpr const char* FALLBACK_PACKAGE_NAME = "dorlix-update.deb";
inline constexpr const char* DIGEST_MISMATCH_ERROR = "контрольна сума не збіглася — файл відхилено";
inline constexpr const char* INSECURE_MANIFEST_ERROR = "адреса оновлень має починатись з https://";
inline constexpr const char* INSECURE_REDIRECT_ERROR = "сервер оновлень переадресував на адресу без https — відхилено";
inline constexpr const char* INSECURE_PACKAGE_ERROR = "посилання на пакет оновлення не https — відхилено";
inline constexpr const char* DOWNLOAD_BUSY_ERROR = "інше завантаження оновлення ще не завершилось";
inline constexpr const char* DOWNLOAD_CANCELLED_ERROR = "завантаження скасовано";
inline constexpr const char* PACKAGE_UNREADABLE_ERROR = "не вдалося прочитати завантажений пакет";
inline constexpr int MANIFEST_MAX_REDIRECTS = 5;
// How long a download waits for one that is still winding down after its cancel.
inline constexpr double DOWNLOAD_SLOT_WAIT_S = 3;

// The built-in manifest address, on the default server.
std::string default_update_url();

// What this system downloads: the feed's member named after it ("linux-amd64").
struct UpdatePackage {
  std::string url;
  std::string sha256;      // lower case, 64 hex digits
  std::uint64_t size = 0;  // 0: not given
};

struct UpdateManifest {
  Json raw;
  std::string version;  // trimmed, never empty
  std::string notes;    // trimmed; empty when absent
  bool critical = false;
  UpdatePackage package;
};

// Reads a manifest body as the update checks allow; nothing, with its log line, otherwise.
std::optional<UpdateManifest> read_manifest(const Json& body, const std::string& platform,
                                            const std::string& local_version = APP_VERSION);

// Last path segment of the address without query, or FALLBACK_PACKAGE_NAME when that could
// leave the updates folder or name nothing.
std::string package_file_name(const std::string& url);

struct UpdaterOptions {
  std::string platform;  // empty: this system's
  double download_stall_timeout_s = DOWNLOAD_TIMEOUT_S;
  // Opens a file or folder with the desktop's handler; empty: shell open.
  std::function<bool(const std::string&)> open;
};

// Checks the feed, downloads and verifies this system's package and hands it to the desktop's
// package installer. One object may serve a check on one thread and a download on another.
class Updater {
 public:
  Updater(const Config& cfg, std::filesystem::path data_dir, UpdaterOptions options = {});

  // Never throws: every failure is a log line and no manifest. Keeps what it found in `latest`.
  // Only https addresses are read, through redirects too; http only on this machine.
  std::optional<UpdateManifest> check(double timeout_s = MANIFEST_TIMEOUT_S);
  std::optional<UpdateManifest> latest() const;
  // Why the last check found nothing; empty when it got an answer.
  std::string check_error() const;

  // Downloads into the emptied updates folder, hashing while it streams, and returns the path
  // of the verified package. Progress gets fractions from 0 to 1 when the size is known.
  // One download runs at a time in the whole program; another one fails with
  // DOWNLOAD_BUSY_ERROR. Setting `cancelled` stops it with DOWNLOAD_CANCELLED_ERROR.
  // Throws UserError (and the HTTP layer's errors) with the text for the user; no file is left
  // behind by a failure.
  std::filesystem::path download(const UpdateManifest& manifest, const std::function<void(double)>& progress = {},
                                 const std::atomic<bool>* cancelled = nullptr);

  // Hashes the package once more and hands it to the desktop's installer, else opens its
  // folder. Throws UserError when the file on disk is not the one `sha256` names, and
  // DOWNLOAD_BUSY_ERROR while a download runs. False only when neither opened; the program
  // keeps running either way.
  bool install(const std::filesystem::path& package, const std::string& sha256);

  // Whether a download holds the program's one download slot.
  static bool downloading();

  // Compares the first three runs of digits as numbers: "1.10.0" is newer than "1.9.9", "r2"
  // reads as 2.0.0, a text without digits as 0.0.0.
  static bool is_newer(const std::string& remote, const std::string& local = APP_VERSION);

  std::filesystem::path updates_dir() const { return data_dir_ / UPDATES_FOLDER; }

 private:
  const Config& cfg_;
  std::filesystem::path data_dir_;
  UpdaterOptions options_;
  mutable std::mutex latest_mutex_;
  std::optional<UpdateManifest> latest_;
  std::string check_error_;
};

}  // namespace dorlix
