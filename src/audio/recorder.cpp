#include "audio/recorder.h"

#include "audio/journal.h"
#include "audio/level.h"
#include "audio/wav.h"
#include "core/log.h"
#include "core/threads.h"

#include <algorithm>
#include <chrono>

namespace dorlix {
namespace {

// The writer wakes for every block; this is only in case a wake-up goes astray.
constexpr auto JOURNAL_POLL = std::chrono::milliseconds(100);
// A kill loses nothing already written; a power cut loses what was not yet synced.
constexpr auto JOURNAL_SYNC_INTERVAL = std::chrono::seconds(3);
constexpr double IDLE_CHECK_S = 5.0;
// Room reserved for a recording before it starts, so the audio thread rarely has to grow it.
constexpr std::size_t RESERVE_SECONDS = 30;
// How long the callback may be kept out of the buffers before blocks are lost.
constexpr std::size_t QUEUE_SECONDS = 2;
constexpr std::size_t QUEUE_MIN_BYTES = 65536;
constexpr std::size_t QUEUE_BLOCKS = 1024;

std::size_t preroll_max(int sample_rate, int preroll_ms) {
  // 16-bit mono: 300 ms at 16000 Hz is 16000 * 2 * 300 / 1000 = 9600 bytes. A negative result
  // becomes 0, which means no pre-roll.
  const long long bytes = static_cast<long long>(sample_rate) * 2 * preroll_ms / 1000;
  return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

}  // namespace

double wall_clock_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Recorder::Recorder(int sample_rate_, bool always_on_, int idle_close_s_, int preroll_ms, StreamOpener opener)
    : sample_rate(sample_rate_),
      always_on(always_on_),
      idle_close_s(idle_close_s_),
      preroll_bytes_max(preroll_max(sample_rate_, preroll_ms)),
      _opener(std::move(opener)),
      _incoming(std::max(QUEUE_MIN_BYTES, static_cast<std::size_t>(std::max(sample_rate_, 0)) * 2 * QUEUE_SECONDS),
                QUEUE_BLOCKS),
      _preroll(preroll_bytes_max) {
  if (always_on) {
    _idle_thread = start_thread("mic-idle", [this] {
      while (!_idle_stop.wait_for(IDLE_CHECK_S)) {
        try {
          close_if_idle(wall_clock_s());
        } catch (const std::exception& e) {
          logger(LOG_REC)->error("idle closer error\n{}", e.what());
        }
      }
    });
  }
}

Recorder::~Recorder() {
  // Both threads use this object's members, so they are joined before the members are destroyed.
  _idle_stop.set();
  if (_idle_thread.joinable()) _idle_thread.join();
  _end_journal_writer();
  close_stream();
}

void Recorder::ensure_open() {
  std::lock_guard stream_lock(_stream_lock);
  // A stream whose device or server died delivers nothing: open afresh, or raise its error.
  if (_stream && _stream->failed()) close_stream();
  if (_stream) return;
  {
    std::lock_guard lock(_buf_mutex);
    // Blocks left from an earlier stream must not become the pre-roll of this one.
    _incoming.clear();
    _preroll.clear();
  }
  _stream = _opener(sample_rate, [this](const void* data, std::size_t bytes) { on_block(data, bytes); });
  logger(LOG_REC)->debug("mic stream відкрито");
}

void Recorder::close_stream() {
  std::lock_guard stream_lock(_stream_lock);
  if (!_stream) return;
  try {
    // Called without _buf_mutex, which on_block may want while the stream is stopping.
    _stream->close();
  } catch (const std::exception& e) {
    logger(LOG_REC)->error("close_stream failed\n{}", e.what());
  }
  _stream.reset();
  {
    std::lock_guard lock(_buf_mutex);
    _incoming.clear();
    _preroll.clear();
  }
  _level.store(0.0, std::memory_order_relaxed);  // a closed microphone hears nothing
  logger(LOG_REC)->debug("mic stream закрито");
}

bool Recorder::is_open() const {
  std::lock_guard stream_lock(_stream_lock);
  return _stream != nullptr && !_stream->failed();
}

std::size_t Recorder::preroll_bytes() const {
  std::lock_guard lock(_buf_mutex);
  // Blocks still waiting in _incoming are not counted.
  return _preroll.bytes();
}

void Recorder::on_block(const void* data, std::size_t bytes) {
  if (!data || bytes == 0) return;
  const std::string_view block(static_cast<const char*>(data), bytes);
  _level.store(next_level(_level.load(std::memory_order_relaxed), block), std::memory_order_relaxed);
  if (!_incoming.push(data, bytes)) _dropped_blocks.fetch_add(1, std::memory_order_relaxed);
  {
    std::unique_lock lock(_buf_mutex, std::try_to_lock);
    if (lock.owns_lock()) _drain_locked();
  }
  if (_journal_live.load(std::memory_order_acquire)) _wake_journal_writer();
}

void Recorder::_wake_journal_writer() {
  if (!_journal_wake_pending.exchange(true, std::memory_order_acq_rel)) _journal_wake.release();
}

// The caller must hold _buf_mutex. That makes it the queue's one consumer and keeps _capturing
// from changing midway, so draining just before the flag changes puts earlier blocks on the right
// side.
void Recorder::_drain_locked() {
  if (_capturing.load(std::memory_order_relaxed)) {
    _incoming.drain([this](std::string_view a, std::string_view b) { _chunks.append(a).append(b); });
  } else {
    _incoming.drain([this](std::string_view a, std::string_view b) { _preroll.push(a, b); });
  }
}

void Recorder::start(const std::optional<std::filesystem::path>& journal_path) {
  // Held across opening and the hand-over, so the idle closer cannot close the stream between.
  std::lock_guard stream_lock(_stream_lock);
  ensure_open();
  if (capturing()) {
    logger(LOG_REC)->warn("start під час запису — попередній запис відкинуто");
    abort_capture();
  }
  std::string fresh;
  fresh.reserve(static_cast<std::size_t>(sample_rate) * 2 * RESERVE_SECONDS + preroll_bytes_max);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(_buf_mutex);
    _drain_locked();  // blocks heard before start belong to the pre-roll
    _chunks.swap(fresh);
    _chunks.clear();
    _preroll.move_to(_chunks);
    generation = ++_generation;
    _capturing.store(true, std::memory_order_relaxed);
  }
  // The journal is set up after the hand-over: its file I/O must not delay the capture.
  _end_journal_writer();
  _journal_discarding.store(false);
  {
    std::lock_guard jl(_journal_mutex);
    _journal_path.reset();
    _journal_file.close();
    _journal_flushed = 0;
    _journal_generation = generation;
  }
  {
    std::lock_guard lock(_journal_stop_mutex);
    _journal_stop = std::make_shared<Event>();
  }
  if (journal_path) _open_journal(*journal_path, generation);
}

void Recorder::_open_journal(const std::filesystem::path& path, std::uint64_t generation) {
  try {
    create_journal(path, sample_rate);
    JournalAppender file(path);
    {
      std::lock_guard jl(_journal_mutex);
      _journal_path = path;
      _journal_file = std::move(file);
    }
    std::shared_ptr<Event> stop;
    {
      std::lock_guard lock(_journal_stop_mutex);
      stop = _journal_stop;
    }
    _journal_live.store(true, std::memory_order_release);
    _journal_thread = start_thread("rec-journal", [this, stop] { _run_journal_writer(stop); });
  } catch (const std::exception& e) {
    logger(LOG_MAIN)->warn("не зміг відкрити журнал запису: {}", e.what());
    _journal_live.store(false, std::memory_order_release);
    std::lock_guard jl(_journal_mutex);
    if (_journal_generation == generation) _journal_path.reset();
  }
}

void Recorder::_run_journal_writer(const std::shared_ptr<Event>& stop) {
  auto synced = std::chrono::steady_clock::now();
  for (;;) {
    flush_journal();
    if (std::chrono::steady_clock::now() - synced >= JOURNAL_SYNC_INTERVAL) {
      std::lock_guard jl(_journal_mutex);
      _journal_file.sync();
      synced = std::chrono::steady_clock::now();
    }
    // An exchange, not a store: it must see the blocks of a callback that found the flag still set.
    if (_journal_wake.try_acquire_for(JOURNAL_POLL)) _journal_wake_pending.exchange(false, std::memory_order_acq_rel);
    if (stop->is_set()) break;
  }
  _journal_live.store(false, std::memory_order_release);
  // The recording is over; a journal that stays (a hung or failed one) must outlast a power cut.
  std::lock_guard jl(_journal_mutex);
  if (!_journal_discarding.load()) _journal_file.sync();
  _journal_file.close();
}

void Recorder::flush_journal() {
  std::lock_guard jl(_journal_mutex);
  if (!_journal_path) return;
  std::size_t total = 0;
  {
    std::lock_guard lock(_buf_mutex);
    if (!capturing() || _generation != _journal_generation) return;
    _drain_locked();
    total = _chunks.size();
    if (total <= _journal_flushed) return;
    _journal_pending.assign(_chunks, _journal_flushed, total - _journal_flushed);
  }
  // A failed write is tried again with the same blocks at the next pass.
  if (_journal_file.append(_journal_pending, _journal_flushed)) _journal_flushed = total;
}

std::string Recorder::stop() {
  std::string pcm;
  {
    std::lock_guard lock(_buf_mutex);
    _drain_locked();  // blocks heard before stop belong to the recording
    _capturing.store(false, std::memory_order_relaxed);
    ++_generation;
    pcm.swap(_chunks);
  }
  // Signals without joining, so a slow write does not delay the result; start(), discard_journal()
  // or the destructor joins later. The journal file stays until it is discarded.
  _signal_journal_stop();
  _last_use.store(wall_clock_s());
  if (!always_on) close_stream();
  if (const auto dropped = _dropped_blocks.exchange(0))
    logger(LOG_REC)->warn("втрачено {} аудіоблоків: буфер мікрофона переповнено", dropped);
  return pcm;
}

void Recorder::force_stop() {
  // Must run before _capturing is cleared, because flush_journal() does nothing outside a capture.
  // _chunks and _generation are left alone, so a following stop() still returns the audio.
  flush_journal();
  {
    std::lock_guard lock(_buf_mutex);
    _drain_locked();
    _capturing.store(false, std::memory_order_relaxed);
  }
  _signal_journal_stop();
}

void Recorder::abort_capture() {
  std::string dropped;
  {
    std::lock_guard lock(_buf_mutex);
    _drain_locked();
    _capturing.store(false, std::memory_order_relaxed);
    ++_generation;
    // Swapped out so that the memory is freed after the lock is released.
    dropped.swap(_chunks);
  }
  _signal_journal_stop();
}

void Recorder::_signal_journal_stop() {
  {
    std::lock_guard lock(_journal_stop_mutex);
    if (_journal_stop) _journal_stop->set();
  }
  _wake_journal_writer();
}

void Recorder::_end_journal_writer() {
  _signal_journal_stop();
  // The writer takes _journal_mutex and _buf_mutex, so a caller holding either could deadlock
  // here. start() joins under _stream_lock, which flush_journal() must therefore not take.
  if (_journal_thread.joinable()) _journal_thread.join();
}

void Recorder::discard_journal() {
  _journal_discarding.store(true);
  _end_journal_writer();
  std::lock_guard jl(_journal_mutex);
  _journal_file.close();
  if (_journal_path) remove_journal(*_journal_path);
  _journal_path.reset();
}

std::string Recorder::to_wav(std::string_view pcm) const { return write_wav(pcm, sample_rate); }

bool Recorder::close_if_idle(double now_s) {
  std::lock_guard stream_lock(_stream_lock);
  const double last_use = _last_use.load();
  // A last use of 0 or less does not count as idle time, so the stream is left open.
  if (!_stream || capturing() || last_use <= 0.0) return false;
  const double idle_s = now_s - last_use;
  if (idle_s <= idle_close_s) return false;
  logger(LOG_REC)->debug("mic idle {:.0f}с — закриваю стрім", idle_s);
  close_stream();
  return true;
}

}  // namespace dorlix
