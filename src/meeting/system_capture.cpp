/*
 * Records what the default output plays: the stream's callback mixes each block to mono, resamples
 * it to the rate fixed in start(), and gives it to both the spool and the sink. A watchdog thread
 * reopens the stream when the default device changes or the stream fails, and warns after long
 * silence. lock_ guards the stream and the device fields, while the callback shares its format and
 * the time of the last loud block through atomics. stop() signals the watchdog, then closes the
 * stream and last the spool.
 */
#include "meeting/system_capture.h"

#include "core/console.h"
#include "core/threads.h"
#include "meeting/audio_util.h"

#include <cmath>
#include <cstring>

namespace dorlix {

SystemCapture::SystemCapture(AudioSink& sink, CaptureNotice on_warning, CaptureNotice on_device_change,
                             std::filesystem::path spool, std::unique_ptr<SystemAudio> audio,
                             SystemCaptureOptions options)
    : chunker_(sink),
      on_warning_(std::move(on_warning)),
      on_device_change_(std::move(on_device_change)),
      audio_(std::move(audio)),
      options_(std::move(options)),
      spool_(std::move(spool), "pcm-spool-sys", [this] {
        // Reads options_ and on_warning_, which are declared before spool_ and so are already
        // initialised here.
        SpoolOptions spool_options = options_.spool;
        if (!spool_options.notice) spool_options.notice = on_warning_;
        if (!spool_options.console) spool_options.console = options_.console;
        return spool_options;
      }()) {}

SystemCapture::~SystemCapture() {
  stop();
  // stop() may have given up waiting for the watchdog. It uses this object's members, and
  // destroying a joinable thread would end the program, so this join has no time limit.
  if (watchdog_.joinable()) watchdog_.join();
}

std::string SystemCapture::device_name() const {
  std::lock_guard lock(lock_);
  return device_name_;
}

void SystemCapture::start() {
  std::lock_guard lock(lock_);
  // A watchdog not yet joined also blocks a start, since assigning over a joinable thread ends the
  // program.
  if (running_ || watchdog_.joinable()) return;
  const OutputDevice device = audio_->default_output();
  if (device.sample_rate <= 0) throw SystemAudioError("Не знайдено loopback-пристрій для '" + device.name + "'");
  sample_rate_ = device.sample_rate;
  chunker_.set_sample_rate(sample_rate_);
  // The sink's rate and the spool are ready before the stream opens, because blocks may arrive as
  // soon as it does.
  spool_.open(sample_rate_);
  try {
    _open(device);
  } catch (...) {
    spool_.discard();
    throw;
  }
  announced_index_ = device.index;
  announced_name_ = device.name;
  running_ = true;
  // The silence clock starts now, so an output that is quiet from the beginning is warned about
  // too.
  _last_loud = _now();
  _warned = false;
  watchdog_ = start_thread("sys-audio-watch", [this] { _watch(); });
}

void SystemCapture::stop() {
  if (!running_.exchange(false)) return;
  stop_watch_.set();
  {
    // A watchdog stuck in the sound server must not hold the meeting's stop for long; it is
    // joined when the capture goes.
    std::unique_lock wait(watch_mutex_);
    if (watch_done_cv_.wait_for(wait, std::chrono::seconds(3), [this] { return watch_done_; })) {
      wait.unlock();
      watchdog_.join();
    }
  }
  {
    std::lock_guard lock(lock_);
    _close_stream();
  }
  // Comes after the stream is closed, since the spool's last pass expects its producer to have
  // stopped.
  spool_.close();
}

void SystemCapture::_watch() {
  while (!stop_watch_.wait_for(options_.device_poll_s) && running_) _poll();
  // The flag is set under the mutex stop() waits with, so the wake-up cannot be missed.
  std::lock_guard done(watch_mutex_);
  watch_done_ = true;
  watch_done_cv_.notify_all();
}

void SystemCapture::_poll() {
  try {
    _device_check();
    // After a good round, the same failure counts as new and is printed again.
    last_failure_.clear();
  } catch (const std::exception& e) {
    // A failure that repeats every round is said once, not every two seconds.
    if (e.what() != last_failure_) _say(std::string("[!] Сторож системного звуку: ") + e.what());
    last_failure_ = e.what();
  }
  _silence_check();
}

void SystemCapture::_device_check() {
  std::string old_name, new_name;
  {
    std::lock_guard lock(lock_);
    // stop() clears running_ before it takes lock_, so a check that gets the lock later must not
    // reopen the stream.
    if (!running_) return;
    const OutputDevice device = audio_->default_output();
    // A stream that never opened or that the server dropped is retried, even on the same device.
    const bool streaming = stream_ && !stream_->failed();
    if (streaming && device.index == device_index_) return;
    _close_stream();
    device_name_ = device.name;
    device_index_ = device.index;
    _open(device);
    // The new stream gets the full silence period before a warning.
    _last_loud = _now();
    _warned = false;
    // The announced device changes only after a successful open. If device 2 fails to open and the
    // default returns to device 1, nothing is announced.
    if (device.index == announced_index_) return;
    old_name = announced_name_;
    new_name = device.name;
    announced_index_ = device.index;
    announced_name_ = device.name;
  }
  // The notice goes out with lock_ released, so a slow handler does not hold up stop().
  if (!running_) return;
  _say("[i] Пристрій виводу змінився: " + old_name + " → " + new_name);
  if (on_device_change_) on_device_change_(new_name);
}

void SystemCapture::_silence_check() {
  // Read once, so both tests below use the same value though the callback may change it.
  const double last_loud = _last_loud;
  if (_warned || last_loud < 0) return;
  if (_now() - last_loud < options_.silence_warn_s) return;
  // The exchange lets one caller warn; a loud block or a reopened stream arms the warning again.
  if (_warned.exchange(true)) return;
  const std::string seconds = std::to_string(static_cast<long long>(options_.silence_warn_s));
  const std::string text = "Системний звук мовчить уже " + seconds + " с (" + device_name() +
                           "). Найчастіше це вимкнена гучність: loopback пише те, що реально грає, тож на mute у "
                           "запис іде тиша. Увімкни звук — або слухай у навушниках, але не на mute.";
  if (on_warning_) on_warning_(text);
}

void SystemCapture::_open(const OutputDevice& device) {
  // Channels and rate are stored before the stream opens because the callback reads them. At least
  // 1 channel, since it divides by this.
  _channels = device.channels < 1 ? 1 : device.channels;
  _device_rate = device.sample_rate;
  device_name_ = device.name;
  device_index_ = device.index;
  stream_ = audio_->open(device, BLOCK_FRAMES, [this](const void* data, std::size_t bytes) { _on_block(data, bytes); });
}

void SystemCapture::_close_stream() {
  if (!stream_) return;
  stream_->close();
  stream_.reset();
}

void SystemCapture::_on_block(const void* data, std::size_t bytes) {
  // The callback takes no lock_: the stream is closed with that lock held, and a callback waiting
  // for it could stall the close.
  const int channels = _channels;
  // 8192 bytes of stereo make 2048 frames; an incomplete frame at the end is dropped.
  const std::size_t frames = bytes / sizeof(std::int16_t) / static_cast<std::size_t>(channels);
  // Nothing to hand on: an empty block would read as the end of the stream to a live recogniser.
  if (frames == 0) return;
  mono_.resize(frames * static_cast<std::size_t>(channels));
  // Copied: the sound server promises no aligned address.
  std::memcpy(mono_.data(), data, mono_.size() * sizeof(std::int16_t));
  if (channels > 1) {
    for (std::size_t f = 0; f < frames; ++f) {
      // Wider than a sample, as two loud channels can add up beyond 16 bits. Mixing in place works
      // because frame f is written at f, never ahead of the samples still to be read.
      std::int32_t sum = 0;
      for (int c = 0; c < channels; ++c) sum += mono_[f * channels + c];
      mono_[f] = static_cast<std::int16_t>(sum / channels);  // truncates toward zero
    }
    mono_.resize(frames);
  }
  const PcmBuffer resampled = _resample(mono_, _device_rate, sample_rate_);
  // A view into `resampled`, which therefore has to live until both consumers below return.
  const std::span<const std::int16_t> block = resampled.pcm().samples;
  if (_rms(block) >= SILENCE_RMS) {
    _last_loud = _now();
    _warned = false;
  }
  spool_.push(block);
  chunker_.feed(block);
}

double SystemCapture::_now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SystemCapture::_say(const std::string& line) const {
  if (options_.console)
    options_.console(line);
  else
    console_line(line);
}

}  // namespace dorlix
