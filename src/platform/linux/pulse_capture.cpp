/*
 * Records from a PulseAudio source and passes the sound on in blocks. The constructor connects,
 * opens the stream and returns once it is ready; from then on the connection's thread calls
 * read_ready(), which drains the stream through the cutter into on_block_. A broken stream and a
 * lost connection both end in fail(), which keeps the reason for failed() and failure(). close()
 * detaches the callbacks under the connection's lock before it lets the connection go.
 */
#include "platform/linux/pulse_capture.h"

#include "core/log.h"

#include <cstdint>

namespace dorlix {
namespace {

// Called from the initialiser list, so a bad format throws before a connection is made. 2048
// frames of two channels give 2048 * 2 * 2 = 8192 bytes.
std::size_t checked_block_bytes(const CaptureOptions& options) {
  if (options.channels < 1 || options.channels > static_cast<int>(PA_CHANNELS_MAX) || options.block_frames == 0)
    throw SoundServerError("invalid capture format");
  return options.block_frames * static_cast<std::size_t>(options.channels) * sizeof(std::int16_t);
}

}  // namespace

PulseCapture::PulseCapture(const CaptureOptions& options, CaptureBlockFn on_block)
    : on_block_(std::move(on_block)), cutter_(checked_block_bytes(options)) {
  // The destructor does not run for an object whose constructor throws, so a half-opened stream is
  // released here.
  try {
    open(options);
  } catch (...) {
    close();
    throw;
  }
}

void PulseCapture::open(const CaptureOptions& options) {
  connection_ = std::make_unique<PulseConnection>(options.server, options.thread_name, options.connect_timeout_s);
  PulseConnection::Lock lock(*connection_);
  pa_sample_spec format{};
  format.format = PA_SAMPLE_S16LE;
  // A negative rate becomes 0, which the validity check below refuses, instead of wrapping to a
  // huge number.
  format.rate = static_cast<std::uint32_t>(options.sample_rate > 0 ? options.sample_rate : 0);
  format.channels = static_cast<std::uint8_t>(options.channels);
  if (!pa_sample_spec_valid(&format)) throw SoundServerError("invalid capture format");

  const std::string name = options.stream_name.empty() ? "Dorlix" : options.stream_name;
  stream_ = pa_stream_new(connection_->context(), name.c_str(), &format, nullptr);
  if (!stream_) throw SoundServerError(connection_->last_error());
  pa_stream_set_state_callback(stream_, &PulseCapture::state_changed, this);
  pa_stream_set_read_callback(stream_, &PulseCapture::read_ready, this);

  // One fragment per block: the server then wakes this thread about once per block, instead of
  // at whatever small period the source runs at.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // These three concern playback only; -1 leaves them to the server.
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(cutter_.block_bytes());
  pa_stream_flags_t flags = PA_STREAM_ADJUST_LATENCY;
  if (options.dont_move) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, options.source.empty() ? nullptr : options.source.c_str(), &attr, flags) < 0)
    throw SoundServerError(connection_->last_error());

  // True on failure as well, so that a refused stream ends the wait at once; the state is checked
  // again afterwards to tell the two apart.
  const auto settled = [this] {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  };
  if (!connection_->wait(settled, options.connect_timeout_s))
    throw SoundServerError("the sound server did not start the stream in time");
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) throw SoundServerError(connection_->last_error());
  connection_->on_lost([this] { fail(connection_->last_error()); });
  running_ = true;
}

void PulseCapture::close() {
  // A second close(), such as the destructor's after an explicit one, finds no connection and
  // returns.
  std::lock_guard guard(close_mutex_);
  if (!connection_) return;
  {
    PulseConnection::Lock lock(*connection_);
    connection_->on_lost(nullptr);
    if (stream_) {
      // Callbacks first: nothing may reach on_block_ once close() has returned.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  // Outside the block above, because the connection's teardown stops the loop and waits for its
  // thread, which must not happen while the lock is held. For the same reason close() must not be
  // called from on_block_ or another callback on that thread.
  connection_.reset();
}

std::string PulseCapture::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void PulseCapture::fail(const std::string& why) {
  // The first reason wins: a lost connection can also break the stream, and the second report must
  // not replace the text or log again.
  if (failed_.exchange(true)) return;
  {
    std::lock_guard lock(failure_mutex_);
    failure_ = why;
  }
  // A failure during start-up is not logged, since open() throws it to the caller.
  if (running_) logger(LOG_REC)->warn("аудіопотік PulseAudio обірвався: {}", why);
}

void PulseCapture::read_available() {
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream_) > 0) {
    if (pa_stream_peek(stream_, &data, &bytes) < 0) {
      fail(connection_->last_error());
      return;
    }
    if (bytes == 0) return;  // nothing buffered after all; drop must not be called
    // A hole (no data, a length) is dropped: the blocks on either side simply join.
    if (data) {
      cutter_.feed(static_cast<const char*>(data), bytes, [this](const void* block, std::size_t n) {
        try {
          on_block_(block, n);
        } catch (...) {
          // Nothing may unwind through the server's C code; the block is lost.
        }
      });
    }
    // Each successful peek with a length needs one drop, holes included; without it the next peek
    // would return the same fragment.
    pa_stream_drop(stream_);
  }
}

void PulseCapture::read_ready(pa_stream*, std::size_t, void* self) {
  static_cast<PulseCapture*>(self)->read_available();
}

void PulseCapture::state_changed(pa_stream* stream, void* userdata) {
  auto* self = static_cast<PulseCapture*>(userdata);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->fail(self->connection_->last_error());
  // Wakes the wait in open(), which then looks at the state again.
  pa_threaded_mainloop_signal(self->connection_->loop(), 0);
}

std::unique_ptr<ServerCapture> open_server_capture(const CaptureOptions& options, CaptureBlockFn on_block) {
  return std::make_unique<PulseCapture>(options, std::move(on_block));
}

}  // namespace dorlix
