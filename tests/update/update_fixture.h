/*
 * Sets up what an update test needs: a loopback server, a temporary data folder and a Config whose
 * update_url points at that server. valid_manifest builds a feed, serve_feed publishes it, and
 * local_package passes such a feed through read_manifest before redirecting the package to the
 * server. serve_held and release_held share a gate that stops a download part-way until the test
 * opens it.
 */
#pragma once

#include "core/config.h"
#include "core/json.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "update/updater.h"

#include <QCryptographicHash>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace dorlix::test {

inline std::string sha256_hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

inline std::string random_bytes(std::size_t count, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string bytes(count, '\0');
  // The same seed gives the same bytes in each run, so the package and its hash stay stable.
  for (auto& b : bytes) b = static_cast<char>(gen() & 0xff);
  return bytes;
}

inline UpdaterOptions test_options(double stall_timeout_s = DOWNLOAD_TIMEOUT_S) {
  UpdaterOptions options;
  // Fixed, so the tests choose the same package whatever system they run on.
  options.platform = "linux-amd64";
  options.download_stall_timeout_s = stall_timeout_s;
  return options;
}

// A feed offering 1.6.2 with this system's package. The checks demand https, so the package
// address is rewritten to the loopback server only for downloads (see `local_package`).
inline Json valid_manifest(const std::string& deb_sha256 = std::string(64, 'a'), long long size = 0) {
  Json package = {{"url", "https://dl.dorlix.app/linux/dorlix_1.6.2_amd64.deb"}, {"sha256", deb_sha256}};
  // With 0 or less the key is left out, which gives a feed that does not state the package size.
  if (size > 0) package["size"] = size;
  return Json{{"version", "1.6.2"},
              {"url", "https://dl.dorlix.app/win/Dorlix-Setup-1.6.2.exe"},
              {"sha256", std::string(64, 'b')},
              {"size", 1234},
              {"notes", "  Швидше розпізнавання.  "},
              {"critical", false},
              {"linux-amd64", package}};
}

// A loopback server with the feed and a package, and a data folder to download into.
struct UpdateRig {
  FakeService server;
  TempDir data;
  std::string deb = random_bytes(600 * 1024 + 123);
  std::unique_ptr<Config> cfg;

  UpdateRig() {
    auto storage = std::make_shared<ConfigStorage>();
    storage->config_path = data / "config.json";
    storage->data_dir = data.path();
    cfg = std::make_unique<Config>(DEFAULT_CONFIG, storage);
    cfg->set("update_url", server.url() + "/update.json");
    server.reply("GET", "/dorlix_1.6.2_amd64.deb", 200, deb, "application/vnd.debian.binary-package");
  }

  // Runs before the members are destroyed, so a download still waiting at the gate can finish
  // instead of holding up the server for as long as 15 seconds.
  ~UpdateRig() { release_held(); }

  // The package at `path` sends its first kilobyte, then the rest only after release_held().
  void serve_held(const std::string& path) {
    // The handler holds its own copy of the package and a share of the gate, so neither depends on
    // the rig's members while a request runs.
    server.on("GET", path, [body = deb, gate = gate_](const Received&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, gate](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends 1000 of the 614523 bytes. The next starts
                                 // at offset 1000, waits for the gate and sends the other 613523.
                                 if (offset == 0) return sink.write(body.data(), 1000);
                                 std::unique_lock lock(gate->mutex);
                                 // The condition is checked before waiting, so an open gate causes
                                 // no delay. After 15 seconds false ends the transfer.
                                 if (!gate->cv.wait_for(lock, std::chrono::seconds(15), [&] { return gate->open; })) {
                                   return false;
                                 }
                                 return sink.write(body.data() + offset, body.size() - offset);
                               });
    });
  }
  void release_held() {
    // Setting the flag under the mutex keeps a waiter from missing the signal between its check
    // and its sleep. The gate is not closed again, so later held downloads run straight through.
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
    gate_->cv.notify_all();
  }

  // The manifest as the checks would return it, pointing at the loopback package.
  UpdateManifest local_package(const std::string& path = "/dorlix_1.6.2_amd64.deb", long long size = -1) {
    auto manifest = read_manifest(valid_manifest(sha256_hex(deb)), "linux-amd64");
    manifest->package.url = server.url() + path;
    // A negative size means the real one; another value lets a test announce a size that differs
    // from the package.
    manifest->package.size = size < 0 ? deb.size() : static_cast<std::uint64_t>(size);
    return *manifest;
  }

  // The path must match the update_url set in the constructor.
  void serve_feed(const Json& feed) { server.reply("GET", "/update.json", 200, dump_json(feed)); }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace dorlix::test
