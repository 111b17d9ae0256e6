#include "meeting/spool_writer.h"

#include "audio/journal.h"
#include "core/console.h"
#include "core/threads.h"
#include "meeting/capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dorlix {

SpoolWriter::SpoolWriter(std::filesystem::path path, std::string thread_name, SpoolOptions options)
    : path_(std::move(path)), thread_name_(std::move(thread_name)), options_(std::move(options)) {
  if (options_.max_bytes == 0) options_.max_bytes = MAX_FULL_PCM_BYTES;
}

SpoolWriter::~SpoolWriter() { close(); }

void SpoolWriter::open(int sample_rate) {
  sample_rate_ = sample_rate > 0 ? sample_rate : 1;
  const double seconds = std::max(options_.queue_seconds, 0.1);
  const auto capacity_bytes = static_cast<std::size_t>(seconds * sample_rate_ * sizeof(std::int16_t));
  // Room for blocks as short as 10 ms.
  const auto capacity_blocks = static_cast<std::size_t>(std::max(64.0, seconds * 100));
  queue_ = std::make_unique<BlockQueue>(capacity_bytes, capacity_blocks);
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  create_journal(path_, sample_rate_);
  writer_ = start_thread(thread_name_, [this] {
    while (!stop_.wait_for(options_.write_interval_s)) write_pass();
    write_pass();
    report_refusals(true);
  });
}

void SpoolWriter::push(std::span<const std::int16_t> block) {
  if (!queue_ || block.empty() || kept_bytes_ >= options_.max_bytes) return;
  const std::size_t bytes = block.size_bytes();
  if (queue_->push(block.data(), bytes)) {
    kept_bytes_ += bytes;
  } else {
    refused_bytes_.fetch_add(bytes);
    refused_blocks_.fetch_add(1);
  }
}

void SpoolWriter::close() {
  if (!writer_.joinable()) return;
  stop_.set();
  writer_.join();
}

void SpoolWriter::discard() {
  close();
  remove_journal(path_);
}

void SpoolWriter::write_pass() {
  batch_.clear();
  queue_->drain([this](std::string_view head, std::string_view tail) {
    batch_.append(head);
    batch_.append(tail);
  });
  if (!batch_.empty()) {
    const std::uint64_t good = written_bytes_.load();
    if (append_journal(path_, batch_, good)) {
      written_bytes_.store(good + batch_.size());
      write_failing_ = false;
    } else if (!write_failing_) {
      // Once per run of failures: a full disk would otherwise print four lines a second.
      write_failing_ = true;
      say("[!] Не вдалося дописати запис на диск (" + path_.filename().string() +
          ") — цей шматок аудіо втрачено, зустріч триває");
    }
  }
  report_refusals(false);
}

// One line per stretch of refusals, when it is over, with how much audio the file misses.
void SpoolWriter::report_refusals(bool closing) {
  const std::uint64_t refused = refused_blocks_.load();
  const std::uint64_t refused_bytes = refused_bytes_.load();
  stretch_blocks_ += refused - refusals_seen_;
  stretch_bytes_ += refused_bytes - refused_bytes_seen_;
  const bool stretch_goes_on = refused != refusals_seen_ && !closing;
  refusals_seen_ = refused;
  refused_bytes_seen_ = refused_bytes;
  if (stretch_goes_on || stretch_blocks_ == 0) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                static_cast<double>(stretch_bytes_) / sizeof(std::int16_t) / sample_rate_);
  say("[-] Запис на диск не встигав (" + path_.filename().string() + "): пропущено " +
      std::to_string(stretch_blocks_) + " блок(ів), ≈" + seconds + " с аудіо");
  stretch_blocks_ = 0;
  stretch_bytes_ = 0;
}

void SpoolWriter::say(const std::string& line) const {
  if (options_.console)
    options_.console(line);
  else
    console_line(line);
}

}  // namespace dorlix
