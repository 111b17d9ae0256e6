#pragma once

#include "audio/block_queue.h"
#include "core/event.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace dorlix {

struct SpoolOptions {
  // How far the disk may fall behind the audio before blocks are refused.
  double queue_seconds = 8.0;
  double write_interval_s = 0.25;
  // How often the writer looks at the disk's free space, and below how much it warns (once).
  double space_check_s = 5.0;
  std::uint64_t low_space_bytes = std::uint64_t{500} << 20;
  std::function<void(const std::string&)> console;  // empty: the program's console
  // A line for the meeting window (a disk running full, audio lost); may be empty.
  std::function<void(const std::string&)> notice;
};

// A capture's recording on disk, as a journal that start-up recovery understands. The audio
// thread only queues each block; a writer thread of its own appends them, so a slow disk never
// holds up the sound server. It writes for as long as the disk has room.
class SpoolWriter {
 public:
  SpoolWriter(std::filesystem::path path, std::string thread_name, SpoolOptions options = {});
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  // Creates the journal and its companion naming `sample_rate`, and starts the writer. Throws
  // UserError.
  void open(int sample_rate);
  // Audio thread, one producer at a time. Never blocks; a block that finds the queue full is
  // counted as lost and reported.
  void push(std::span<const std::int16_t> block);
  // Producer side, in order with push(): `samples` of silence where the device heard nothing,
  // so the recording keeps the meeting's timeline. Costs no queue room.
  void push_silence(std::uint64_t samples);
  // Once the producer has stopped: writes everything queued and ends the writer. Idempotent.
  void close();
  // Closes and deletes the journal: the recording never began.
  void discard();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t written_bytes() const { return written_bytes_.load(); }
  std::uint64_t refused_blocks() const { return refused_blocks_.load(); }
  // Audio that reached the spool but not the file: refused blocks and failed writes.
  double lost_seconds() const;

 private:
  struct Gap {
    std::uint64_t after_blocks;  // pushed before it
    std::uint64_t samples;
  };

  void write_pass();
  void write_gaps_due();
  void flush_batch();
  bool write_bytes(std::string_view bytes);
  void check_space();
  void report_refusals(bool closing);
  void say(const std::string& line) const;
  void tell(const std::string& text) const;

  std::filesystem::path path_;
  std::string thread_name_;
  SpoolOptions options_;
  int sample_rate_ = 0;
  std::unique_ptr<BlockQueue> queue_;
  // Producer side.
  std::uint64_t pushed_blocks_ = 0;
  std::atomic<std::uint64_t> refused_blocks_{0};
  std::atomic<std::uint64_t> refused_bytes_{0};
  std::mutex gaps_mutex_;
  std::deque<Gap> gaps_;
  // Writer side.
  std::string batch_;
  std::uint64_t drained_blocks_ = 0;
  std::atomic<std::uint64_t> written_bytes_{0};
  std::atomic<std::uint64_t> failed_bytes_{0};
  bool write_failing_ = false;
  bool told_write_failure_ = false;
  bool told_low_space_ = false;
  double next_space_check_s_ = 0;
  std::uint64_t refusals_seen_ = 0;
  std::uint64_t refused_bytes_seen_ = 0;
  std::uint64_t stretch_blocks_ = 0;
  std::uint64_t stretch_bytes_ = 0;

  Event stop_;
  std::thread writer_;
};

}  // namespace dorlix
