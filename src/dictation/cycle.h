#pragma once

#include "core/config.h"
#include "core/event.h"
#include "core/json.h"
#include "core/status.h"
#include "core/step_trace.h"
#include "keyboard/recording_flags.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dorlix {

class DictationStore;

// What the cycle needs of the microphone; the recorder in production, a scripted source in tests.
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  // Throws when the microphone cannot be opened.
  virtual void start(const std::optional<std::filesystem::path>& journal) = 0;
  virtual std::string stop() = 0;  // every captured byte, pre-roll included
  virtual void discard_journal() = 0;
  // The capture rate, fixed for the run, and the PCM in a WAV file at that rate.
  virtual int sample_rate() const = 0;
  virtual std::string to_wav(std::string_view pcm) const = 0;
  // After a failed capture: out of capturing, stream closed. Throws on failure (logged by caller).
  virtual void abort_and_close() = 0;
};

// The outside effects of a dictation, injected so tests can watch them.
struct DictationEffects {
  std::function<bool(const std::string&)> set_clipboard;  // false: the text did not get there
  std::function<void()> send_paste;
  std::function<void()> send_submit;
  std::function<void()> tap_ctrl;
  std::function<void(int hz, int ms)> beep;
  std::function<void(double seconds)> add_usage;  // empty: nothing counts usage yet
  std::function<void(int ms)> sleep_ms;           // paste delays
  // A record that failed for the network and now waits to be sent again by itself.
  std::function<void(const std::string& id)> retry_later;
};

// Who asks for a retry: the user from the history, or the recovery of a crash journal.
enum class RetryOrigin { by_hand = 1, recovery };

struct CaptureResult {
  std::string pcm;
  double duration_s = 0;
  bool hands_free = false;
  StepTrace trace;  // empty unless the log takes DEBUG lines
};

// One dictation from the start of a recording to pasted text.
class DictationCycle {
 public:
  DictationCycle(Config& cfg, CaptureDevice& mic, DictationStore& store, RecordingFlags& flags, StatusDisplay* status,
                 DictationEffects effects, std::string api_key, std::string groq_key);

  // Runs one recording in the calling thread, then hands the audio to a "transcribe" thread.
  void _record_cycle();
  CaptureResult _capture_phase();
  // With a trace, its steps go on from the capture's and end up as one DEBUG line.
  void _transcribe_phase(const std::string& pcm, double duration_s, bool hands_free, StepTrace* trace = nullptr);

  // The microphone lock: one recording at a time, never held while transcribing.
  bool recorder_busy() const { return busy_.load(); }

  // Waits until every transcription this cycle started has finished (tests, shutdown).
  void wait_idle();

  // Journals left by a crash become history records, transcribed in the background.
  void recover_interrupted_recordings();
  void _transcribe_recovered(const std::string& id);
  // ("ok", text), ("failed", error) or ("missing", error). Also the history window's retry. By
  // hand it takes the record out of the automatic retries; a recovery whose request fails for the
  // network hands the record to them.
  std::pair<std::string, std::string> retry_dictation(const std::string& id, RetryOrigin origin = RetryOrigin::by_hand);

 private:
  void status(const std::string& kind, const std::string& text, int auto_hide_ms = 0);
  void hide();
  void tone(int hz, int ms);
  // Puts the text on the clipboard; when it does not get there, says so and returns false.
  bool _put_on_clipboard(const std::string& text);
  // The failed record's fields; a failure worth another try later marks the record for it.
  Json failed_fields(const std::string& message, bool retry_later) const;
  // A background thread that wait_idle() waits for (unnamed when thread_name is null).
  void run_tracked(const char* thread_name, std::function<void()> work);

  Config& cfg_;
  CaptureDevice& mic_;
  DictationStore& store_;
  RecordingFlags& flags_;
  StatusDisplay* status_;
  DictationEffects fx_;
  const std::string api_key_;
  const std::string groq_key_;

  std::mutex _recorder_busy;
  std::atomic<bool> busy_{false};

  std::mutex running_mutex_;
  std::condition_variable running_cv_;
  int running_ = 0;
};

// "… first 57 characters..." for texts over 60 characters, line feeds as spaces.
std::string dictation_preview(const std::string& text);

// "2026-12-14_05-53-29_123": local time, milliseconds.
std::string file_stamp_now();

}  // namespace dorlix
