#include "meeting/mic_capture.h"

#include "core/console.h"
#include "core/log.h"
#include "core/threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace dorlix {
namespace {

std::string spoken_duration(double seconds) {
  const long long whole = std::max(1LL, std::llround(seconds));
  if (whole < 60) return std::to_string(whole) + " с";
  return std::to_string(whole / 60) + " хв " + std::to_string(whole % 60) + " с";
}

}  // namespace

MicCapture::MicCapture(AudioSink& sink, int sample_rate, std::filesystem::path spool, StreamOpener opener,
                       MicNotices notices, MicCaptureOptions options)
    : chunker_(sink),
      sample_rate_(sample_rate),
      opener_(std::move(opener)),
      notices_(std::move(notices)),
      options_(std::move(options)),
      spool_(std::move(spool), "pcm-spool-mic", [this] {
        SpoolOptions spool_options = options_.spool;
        if (!spool_options.notice) spool_options.notice = notices_.warning;
        if (!spool_options.console) spool_options.console = options_.console;
        return spool_options;
      }()) {}

void MicCapture::start() {
  std::lock_guard lock(stream_mutex_);
  if (running_ || watchdog_.joinable()) return;
  spool_.open(sample_rate_);
  _last_block = _now();
  try {
    _open_locked();
  } catch (...) {
    spool_.discard();
    throw;
  }
  running_ = true;
  watchdog_ = start_thread("mic-audio-watch", [this] { _watch(); });
}

void MicCapture::stop() {
  running_ = false;
  stop_watch_.set();
  // Joined, not left behind: a reopen in flight must not hand blocks to a closed spool. An open
  // waits for the sound server a few seconds at most.
  if (watchdog_.joinable()) watchdog_.join();
  std::unique_ptr<InputStream> stream;
  {
    std::lock_guard lock(stream_mutex_);
    stream = std::move(stream_);
  }
  if (stream) {
    try {
      stream->close();
    } catch (...) {
      // Closing a stream that already failed may complain; the recording is what matters now.
    }
    stream.reset();
  }
  // After the stream: no block may arrive once the writer has drained the queue.
  spool_.close();
}

void MicCapture::_watch() {
  while (!stop_watch_.wait_for(options_.poll_s) && running_) _poll();
}

void MicCapture::_poll() {
  std::string lost_reason;
  double back_after_s = -1;
  {
    std::lock_guard lock(stream_mutex_);
    if (!running_) return;
    const bool delivering = stream_ && !stream_->failed() && _blocks.load() > blocks_at_open_;
    if (down_ && delivering) {
      down_ = false;
      last_open_error_.clear();
      back_after_s = _gap_s.load();
    } else {
      const double now = _now();
      const double last_life = std::max(_last_block.load(), opened_at_);
      const bool dead = !stream_ || stream_->failed() || now - last_life >= options_.stall_s;
      if (!dead) return;
      if (!down_) {
        down_ = true;
        // The first block after the loss fills the spool's gap with silence.
        _gap_due = true;
        lost_reason = !stream_            ? "потік закрито"
                      : stream_->failed() ? "звуковий сервер обірвав потік"
                                          : "жодного блоку вже " + std::to_string(std::llround(now - last_life)) + " с";
      }
      if (stream_) {
        try {
          stream_->close();
        } catch (...) {
          // A stream that died may complain about being closed; a new one is what matters.
        }
        stream_.reset();
      }
      try {
        _open_locked();
      } catch (const std::exception& e) {
        // A reopen that keeps failing the same way is said once, not every round.
        if (e.what() != last_open_error_) {
          last_open_error_ = e.what();
          logger(LOG_MTG)->warn("мікрофон не відкривається знову: {}", e.what());
        }
      }
    }
  }
  if (!lost_reason.empty()) {
    _say("[!] Мікрофон зник (" + lost_reason + ") — пробую під'єднати знову");
    logger(LOG_MTG)->warn("мікрофон зник: {}", lost_reason);
    if (notices_.lost) notices_.lost("Мікрофон недоступний — пробую під'єднати знову…");
  }
  if (back_after_s >= 0) {
    const std::string gap = spoken_duration(back_after_s);
    _say("[+] Мікрофон повернувся (перерва " + gap + ")");
    logger(LOG_MTG)->info("мікрофон повернувся після перерви {:.1f} с", back_after_s);
    if (notices_.back)
      notices_.back("Мікрофон знову пише. Його не було " + gap + " — сказане за цей час не записалося.");
  }
}

void MicCapture::_open_locked() {
  stream_ = opener_(sample_rate_, [this](const void* data, std::size_t bytes) { _on_block(data, bytes); });
  opened_at_ = _now();
  blocks_at_open_ = _blocks.load();
}

void MicCapture::_on_block(const void* data, std::size_t bytes) {
  // Copied: the audio layer promises neither whole samples nor an aligned address.
  const std::size_t count = bytes / sizeof(std::int16_t);
  if (count == 0) return;
  const double now = _now();
  if (_gap_due.exchange(false)) {
    // A block arrives when its last sample was heard, so the gap ends where this block starts.
    const double gap_s = now - static_cast<double>(count) / sample_rate_ - _last_block.load();
    _gap_s = std::max(gap_s, 0.0);
    if (gap_s > 0) spool_.push_silence(static_cast<std::uint64_t>(std::llround(gap_s * sample_rate_)));
  }
  samples_.resize(count);
  std::memcpy(samples_.data(), data, count * sizeof(std::int16_t));
  spool_.push(samples_);
  chunker_.feed(samples_);
  _last_block = now;
  _blocks.fetch_add(1);
}

double MicCapture::_now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void MicCapture::_say(const std::string& line) const {
  if (options_.console)
    options_.console(line);
  else
    console_line(line);
}

}  // namespace dorlix
