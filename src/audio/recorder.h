#pragma once

#include "audio/block_queue.h"
#include "audio/input_stream.h"
#include "audio/journal.h"
#include "audio/preroll_ring.h"
#include "core/event.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>

namespace dorlix {

// Captures the microphone for dictation. The stream stays open between recordings (always-on)
// and keeps the last `preroll_bytes_max` bytes heard, so a recording starts at once and with the
// syllable spoken together with the key press. A hands-free recording can be journalled to disk,
// block by block as it is heard, so a killed process loses only what it had not yet written.
//
// The audio callback takes no lock it could wait on: each block goes into a fixed lock-free
// queue and is moved on only when the buffer lock is free at once; whoever takes that lock
// first moves the waiting blocks, so they keep their order and none is lost or doubled. For the
// journal it only wakes the writer thread, which does the file I/O.
class Recorder {
 public:
  Recorder(int sample_rate, bool always_on = true, int idle_close_s = 30, int preroll_ms = 300,
           StreamOpener opener = open_default_input);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const int sample_rate;
  const bool always_on;
  const int idle_close_s;
  const std::size_t preroll_bytes_max;

  // Opens and starts the input stream unless it is open. Throws AudioDeviceError.
  void ensure_open();
  // Stops and forgets the stream and empties the pre-roll. Never throws.
  void close_stream();
  bool is_open() const;

  // Begins a recording with the pre-roll in front. With a journal path the recording is also
  // appended there as the blocks arrive, and forced to the disk every few seconds and at its
  // end. Throws AudioDeviceError when the stream cannot be opened.
  void start(const std::optional<std::filesystem::path>& journal_path = std::nullopt);
  // Ends the recording and returns its PCM, pre-roll included. Never throws.
  std::string stop();
  // Forces capturing off for a recording that hung, keeping what it captured for stop() and
  // its journal on disk (flushed first, in case the process ends before the audio is stored).
  void force_stop();
  // Forces capturing off and drops the recording, after a failure; the journal files stay.
  void abort_capture();
  // Deletes the journal and its companion, ignoring errors, and forgets them.
  void discard_journal();
  // The PCM in a WAV file at this recorder's rate.
  std::string to_wav(std::string_view pcm) const;

  // Smoothed loudness 0..1; any thread.
  double level() const { return _level.load(std::memory_order_relaxed); }
  bool capturing() const { return _capturing.load(std::memory_order_relaxed); }
  std::size_t preroll_bytes() const;

  // The block callback; the audio layer's thread calls it, tests may call it directly.
  void on_block(const void* data, std::size_t bytes);
  // One pass of the journal writer ("rec-journal" runs it whenever blocks arrive).
  void flush_journal();
  // One pass of the idle closer ("mic-idle" runs it every 5 s); true when it closed the stream.
  bool close_if_idle(double now_s);

 private:
  void _drain_locked();
  void _end_journal_writer();
  void _open_journal(const std::filesystem::path& path, std::uint64_t generation);
  void _signal_journal_stop();
  void _wake_journal_writer();
  void _run_journal_writer(const std::shared_ptr<Event>& stop);

  StreamOpener _opener;
  std::unique_ptr<InputStream> _stream;
  mutable std::recursive_mutex _stream_lock;

  // Guards _chunks, _preroll, _generation and the consumer side of _incoming. Held only for
  // copies, never for I/O; the audio callback merely tries it.
  mutable std::mutex _buf_mutex;
  BlockQueue _incoming;
  PrerollRing _preroll;
  std::string _chunks;
  std::uint64_t _generation = 0;
  std::atomic<bool> _capturing{false};
  std::atomic<double> _level{0.0};
  std::atomic<std::uint64_t> _dropped_blocks{0};
  std::atomic<double> _last_use{0.0};

  // The callback's only part in journalling: it releases the semaphore once per wake-up, the
  // flag keeping the count from passing one. Both lock-free.
  std::binary_semaphore _journal_wake{0};
  std::atomic<bool> _journal_wake_pending{false};
  std::atomic<bool> _journal_live{false};

  // The journal writer's own state; the audio callback never touches it.
  std::mutex _journal_mutex;
  std::optional<std::filesystem::path> _journal_path;
  JournalAppender _journal_file;
  std::string _journal_pending;  // reused, so a pass per block allocates nothing
  std::uint64_t _journal_generation = 0;
  std::size_t _journal_flushed = 0;  // bytes of _chunks already in the journal (whole blocks)
  // Set by discard_journal: a file about to be deleted is not worth a sync.
  std::atomic<bool> _journal_discarding{false};
  std::shared_ptr<Event> _journal_stop;
  std::mutex _journal_stop_mutex;  // the pointer only: stop must not wait for a journal write
  std::thread _journal_thread;

  Event _idle_stop;
  std::thread _idle_thread;
};

// Wall-clock seconds, as the idle closer measures them.
double wall_clock_s();

}  // namespace dorlix
