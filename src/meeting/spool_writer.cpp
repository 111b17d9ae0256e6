/*
 * Audio from a producer thread goes into a bounded queue, and one writer thread drains it on a
 * timer and appends it to a journal file. Silence travels in a side list and finds its place by
 * comparing how many blocks were pushed and drained. Lost audio is counted in bytes and reported
 * while the recording goes on. open() has to come before audio is pushed, and the producer has to
 * stop before close(), whose last pass empties the queue.
 */
#include "meeting/spool_writer.h"

#include "audio/journal.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace dorlix {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Silence is written in pieces of this size, so a long gap never sits in memory whole.
constexpr std::size_t ZERO_PIECE_BYTES = std::size_t{1} << 20;

}  // namespace

SpoolWriter::SpoolWriter(std::filesystem::path path, std::string thread_name, SpoolOptions options)
    : path_(std::move(path)), thread_name_(std::move(thread_name)), options_(std::move(options)) {}

// The thread uses the members, and destroying a joinable std::thread ends the program, so it is
// joined first.
SpoolWriter::~SpoolWriter() { close(); }

void SpoolWriter::open(int sample_rate) {
  sample_rate_ = sample_rate > 0 ? sample_rate : 1;
  const double seconds = std::max(options_.queue_seconds, 0.1);
  // At the default 8 s, 48000 Hz gives 768000 bytes and 800 block slots.
  const auto capacity_bytes = static_cast<std::size_t>(seconds * sample_rate_ * sizeof(std::int16_t));
  // Room for blocks as short as 10 ms.
  const auto capacity_blocks = static_cast<std::size_t>(std::max(64.0, seconds * 100));
  queue_ = std::make_unique<BlockQueue>(capacity_bytes, capacity_blocks);
  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec)
      throw UserError("Не вдалося створити теку для запису «" + path_.parent_path().string() + "»: " + ec.message());
  }
  create_journal(path_, sample_rate_);
  writer_ = start_thread(thread_name_, [this] {
    while (!stop_.wait_for(options_.write_interval_s)) write_pass();
    write_pass();
    report_refusals(true);
  });
}

void SpoolWriter::push(std::span<const std::int16_t> block) {
  if (!queue_ || block.empty()) return;
  const std::size_t bytes = block.size_bytes();
  if (queue_->push(block.data(), bytes)) {
    // Counts accepted blocks only: a refused one is never drained, so a gap numbered after it
    // would wait for a count not yet reached.
    ++pushed_blocks_;
  } else {
    refused_bytes_.fetch_add(bytes);
    refused_blocks_.fetch_add(1);
  }
}

void SpoolWriter::push_silence(std::uint64_t samples) {
  if (!queue_ || samples == 0) return;
  std::lock_guard lock(gaps_mutex_);
  gaps_.push_back({pushed_blocks_, samples});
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

// Bytes become seconds at two bytes a sample: 96000 bytes at 48000 Hz are 1.0 s. Before open() the
// rate is 0, hence the early return.
double SpoolWriter::lost_seconds() const {
  if (sample_rate_ <= 0) return 0.0;
  const std::uint64_t bytes = refused_bytes_.load() + failed_bytes_.load();
  return static_cast<double>(bytes) / sizeof(std::int16_t) / sample_rate_;
}

void SpoolWriter::write_pass() {
  check_space();
  batch_.clear();
  queue_->drain([this](std::string_view head, std::string_view tail) {
    write_gaps_due();
    batch_.append(head);
    batch_.append(tail);
    ++drained_blocks_;
  });
  // A gap after the last block waiting: later blocks were pushed after it, so it goes in now.
  write_gaps_due();
  flush_batch();
  report_refusals(false);
}

void SpoolWriter::write_gaps_due() {
  for (;;) {
    Gap gap;
    {
      std::lock_guard lock(gaps_mutex_);
      // With two blocks pushed before it, a gap carries 2 and waits while the drained count is 0
      // or 1; it is written ahead of the third block.
      if (gaps_.empty() || gaps_.front().after_blocks > drained_blocks_) return;
      gap = gaps_.front();
      gaps_.pop_front();
    }
    // The batch holds audio older than the gap, so it must reach the file first.
    flush_batch();
    static const std::string zeros(ZERO_PIECE_BYTES, '\0');
    std::uint64_t left = gap.samples * sizeof(std::int16_t);
    while (left > 0) {
      // One minute at 48000 Hz is 5760000 bytes: five full pieces, then one of 517120.
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      write_bytes(std::string_view(zeros.data(), piece));
      left -= piece;
    }
  }
}

void SpoolWriter::flush_batch() {
  if (batch_.empty()) return;
  write_bytes(batch_);
  // Cleared after a failed write too: that audio is counted as lost, not tried again.
  batch_.clear();
}

bool SpoolWriter::write_bytes(std::string_view bytes) {
  const std::uint64_t good = written_bytes_.load();
  if (append_journal(path_, bytes, good)) {
    // Moves only on success, so after a failure the next append is given the same good length.
    written_bytes_.store(good + bytes.size());
    write_failing_ = false;
    return true;
  }
  failed_bytes_.fetch_add(bytes.size());
  if (!write_failing_) {
    // Once per run of failures: a full disk would otherwise print four lines a second.
    write_failing_ = true;
    say("[!] Не вдалося дописати запис на диск (" + path_.filename().string() +
        ") — цей шматок аудіо втрачено, зустріч триває");
  }
  if (!told_write_failure_) {
    // Never reset, unlike write_failing_, so the window hears of this once per writer.
    told_write_failure_ = true;
    tell("Не вдалося дописати запис зустрічі на диск — частину аудіо втрачено, зустріч триває. "
         "Перевір, чи є місце на диску.");
  }
  return false;
}

void SpoolWriter::check_space() {
  if (told_low_space_) return;
  const double now = steady_seconds();
  if (now < next_space_check_s_) return;
  next_space_check_s_ = now + options_.space_check_s;
  std::error_code ec;
  const auto space = std::filesystem::space(path_.has_parent_path() ? path_.parent_path() : ".", ec);
  if (ec || space.available >= options_.low_space_bytes) return;
  told_low_space_ = true;
  const std::string mib = std::to_string(space.available >> 20);
  say("[!] На диску лишилося " + mib + " МБ (" + path_.filename().string() + ") — запис зустрічі йде, доки є місце");
  tell("На диску лишилося " + mib + " МБ — запис зустрічі йде, доки є місце. Звільни місце, щоб не втратити аудіо.");
}

// One line per stretch of refusals, when it is over, with how much audio the file misses.
void SpoolWriter::report_refusals(bool closing) {
  // push() adds bytes before blocks and they are read here in the opposite order, so a block
  // counted here has its bytes in the total.
  const std::uint64_t refused = refused_blocks_.load();
  const std::uint64_t refused_bytes = refused_bytes_.load();
  stretch_blocks_ += refused - refusals_seen_;
  stretch_bytes_ += refused_bytes - refused_bytes_seen_;
  // If passes see totals of 3, 5 and 5, the first two only add up and the third prints 5; closing
  // prints without waiting for a quiet pass.
  const bool stretch_goes_on = refused != refusals_seen_ && !closing;
  refusals_seen_ = refused;
  refused_bytes_seen_ = refused_bytes;
  if (stretch_goes_on || stretch_blocks_ == 0) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                static_cast<double>(stretch_bytes_) / sizeof(std::int16_t) / sample_rate_);
  say("[-] Запис на диск не встигав (" + path_.filename().string() + "): пропущено " + std::to_string(stretch_blocks_) +
      " блок(ів), ≈" + seconds + " с аудіо");
  stretch_blocks_ = 0;
  stretch_bytes_ = 0;
}

void SpoolWriter::say(const std::string& line) const {
  if (options_.console)
    options_.console(line);
  else
    console_line(line);
}

void SpoolWriter::tell(const std::string& text) const {
  if (options_.notice) options_.notice(text);
}

}  // namespace dorlix
