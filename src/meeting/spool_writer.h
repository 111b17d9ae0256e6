#pragma once

#include "audio/block_queue.h"
#include "core/event.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

namespace dorlix {

struct SpoolOptions {
  // How far the disk may fall behind the audio before blocks are refused.
  double queue_seconds = 8.0;
  double write_interval_s = 0.25;
  // Once the spool holds this much, later blocks are no longer kept.
  std::uint64_t max_bytes = 0;  // 0: MAX_FULL_PCM_BYTES
  std::function<void(const std::string&)> console;  // empty: the program's console
};

// A capture's recording on disk, as a journal that start-up recovery understands. The audio
// thread only queues each block; a writer thread of its own appends them, so a slow disk never
// holds up the sound server.
class SpoolWriter {
 public:
  SpoolWriter(std::filesystem::path path, std::string thread_name, SpoolOptions options = {});
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  // Creates the journal and its companion naming `sample_rate`, and starts the writer. Throws.
  void open(int sample_rate);
  // Audio thread, one producer at a time: keeps the block unless the spool is full. Never
  // blocks; a block that finds the queue full is counted and reported.
  void push(std::span<const std::int16_t> block);
  // Once the producer has stopped: writes everything queued and ends the writer. Idempotent.
  void close();
  // Closes and deletes the journal: the recording never began.
  void discard();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t written_bytes() const { return written_bytes_.load(); }
  std::uint64_t refused_blocks() const { return refused_blocks_.load(); }

 private:
  void write_pass();
  void report_refusals(bool closing);
  void say(const std::string& line) const;

  std::filesystem::path path_;
  std::string thread_name_;
  SpoolOptions options_;
  int sample_rate_ = 0;
  std::unique_ptr<BlockQueue> queue_;
  // Producer side.
  std::uint64_t kept_bytes_ = 0;
  std::atomic<std::uint64_t> refused_blocks_{0};
  std::atomic<std::uint64_t> refused_bytes_{0};
  // Writer side.
  std::string batch_;
  std::atomic<std::uint64_t> written_bytes_{0};
  bool write_failing_ = false;
  std::uint64_t refusals_seen_ = 0;
  std::uint64_t refused_bytes_seen_ = 0;
  std::uint64_t stretch_blocks_ = 0;
  std::uint64_t stretch_bytes_ = 0;

  Event stop_;
  std::thread writer_;
};

}  // namespace dorlix
