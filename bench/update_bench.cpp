// Downloads and verifies a 200 MB package from a loopback server and reports the throughput and
// how far the peak resident memory grew: the package is streamed, so it must stay small.
#include "core/config.h"
#include "update/updater.h"

#include <QCryptographicHash>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The server runs in the same process as the download, so it repeats this one block instead of
// holding the whole package, which would swamp the memory figure. 200 blocks of 1,048,576 bytes
// make 209,715,200.
constexpr std::size_t BLOCK_BYTES = 1 << 20;
constexpr std::size_t BLOCKS = 200;

// The field must include its colon. For "VmRSS:   5120 kB" the label is cut off, and stol skips
// the spaces and stops at the unit, giving 5120. With no matching line the result is -1.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

}  // namespace

int main() {
  std::string block(BLOCK_BYTES, '\0');
  std::mt19937 gen(1);
  for (auto& b : block) b = static_cast<char>(gen() & 0xff);
  const std::uint64_t total = BLOCK_BYTES * BLOCKS;
  QCryptographicHash expected(QCryptographicHash::Sha256);
  // Hashing the block 200 times in a row gives the digest of the served stream, without ever
  // building it in memory.
  for (std::size_t i = 0; i < BLOCKS; ++i) expected.addData(QByteArrayView(block.data(), block.size()));

  httplib::Server server;
  server.Get("/dorlix_9.9.9_amd64.deb", [&](const httplib::Request&, httplib::Response& res) {
    // Each call sends the rest of the block that offset falls in: offset 1,500,000 gives at
    // 451,424 and writes 597,152 bytes, up to the next block boundary. As total is a whole number
    // of blocks, the last write ends exactly on it.
    res.set_content_provider(total, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      const std::size_t at = offset % BLOCK_BYTES;
      return sink.write(block.data() + at, BLOCK_BYTES - at);
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until the server stops, hence its own thread.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto data_dir = std::filesystem::temp_directory_path() / ("dorlix-update-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data_dir);
  dorlix::Config cfg;
  dorlix::UpdaterOptions options;
  options.platform = "linux-amd64";
  dorlix::Updater updater(cfg, data_dir, options);
  dorlix::UpdateManifest manifest;
  manifest.version = "9.9.9";
  manifest.package.url = "http://127.0.0.1:" + std::to_string(port) + "/dorlix_9.9.9_amd64.deb";
  manifest.package.sha256 = expected.result().toHex().toStdString();
  manifest.package.size = total;

  // Resets the peak so it measures the download alone.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Read once the block exists and the server is running, so neither counts as growth.
  const long rss_before = status_kib("VmRSS:");
  int reports = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto path = updater.download(manifest, [&](double) { ++reports; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kib("VmHWM:");

  std::printf("downloaded and verified %llu MB in %.2f s: %.0f MB/s, %d progress reports\n",
              static_cast<unsigned long long>(total >> 20), seconds, static_cast<double>(total >> 20) / seconds,
              reports);
  std::printf("resident memory: %ld KiB before, peak %ld KiB, growth %.1f MB (target < 16 MB)\n", rss_before, peak,
              static_cast<double>(peak - rss_before) / 1024.0);
  // Must come before remove_all, which deletes the downloaded file.
  const bool whole = std::filesystem::file_size(path) == total;
  std::filesystem::remove_all(data_dir);
  server.stop();
  // Joining before stop() would wait forever. The exit code depends on the file size alone; the
  // memory target is only printed.
  serving.join();
  return whole ? 0 : 1;
}
