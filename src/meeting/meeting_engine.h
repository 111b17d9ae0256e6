#pragma once

#include "core/config.h"
#include "meeting/capture.h"
#include "meeting/chunker.h"
#include "meeting/crosstalk.h"
#include "meeting/live_client.h"
#include "meeting/meeting_settings.h"
#include "meeting/piece_queue.h"
#include "speech/transcribe.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dorlix {

class MeetingEngine;

// A source's router: what its capture feeds. Each block goes to the live connection or to the
// chunker, whichever way the meeting goes at that moment, so the way can change mid-meeting
// without restarting the capture.
class _LiveFeed : public AudioSink {
 public:
  _LiveFeed(MeetingEngine& engine, std::size_t source, Chunker::OnChunk on_chunk, int rate, Chunker::Gate gate,
            Chunker::OnLoud on_loud);

  void feed(std::span<const std::int16_t> block) override;
  int sample_rate() const override { return chunker_.sample_rate(); }
  void set_sample_rate(int rate) override { chunker_.set_sample_rate(rate); }
  void flush() override;

  Chunker& chunker() { return chunker_; }
  std::atomic<bool> live_opened{false};

 private:
  MeetingEngine& engine_;
  std::size_t source_;
  Chunker chunker_;
};

// Everything the session's threads share. Workers, captures and the live client hold it by
// shared ownership, so a worker that outlives the session never reaches a freed session.
class MeetingEngine : public std::enable_shared_from_this<MeetingEngine> {
 public:
  using OnLine = std::function<void(const std::string& role, const std::string& ts, const std::string& text)>;
  using OnStatus = std::function<void(const std::string& text)>;
  using Console = std::function<void(const std::string& line)>;

  static constexpr std::size_t MIC = 0;
  static constexpr std::size_t SYSTEM = 1;
  static constexpr std::size_t RECENT_SYSTEM_MAX = 12;
  static constexpr double REQUEST_TIMEOUT_S = 60;
  static constexpr double QUEUE_WAIT_S = 0.5;

  MeetingEngine(const Config& cfg, MeetingSettings settings, std::string api_key, OnLine on_line, OnStatus on_status,
                OnLine on_partial, std::function<double()> clock, RetryPause pause, Console console);
  ~MeetingEngine();
  MeetingEngine(const MeetingEngine&) = delete;
  MeetingEngine& operator=(const MeetingEngine&) = delete;

  // Builds the routers and, with a factory, the live client; separate from construction because
  // the client's callbacks need a weak reference to the engine.
  void build(const LiveClientFactory& live_factory);

  void route(std::size_t source, _LiveFeed& feed, std::span<const std::int16_t> block);
  // A transcribed utterance; `note` marks the engine's own placeholder lines, which are neither
  // echo nor a source of echo.
  void emit_utterance(const std::string& role, double time, std::string text, bool note = false);
  void note_to_window(const std::string& text);
  void status(const std::string& text);
  void say(const std::string& line) { console_(line); }
  // The sources are flushed: workers drain their queues and end.
  void end_input();
  // false when the workers can no longer start (the meeting is stopping).
  bool start_workers();
  // Waits for each worker at most `wait_s`; one that is still busy is left to finish alone.
  void end_workers(double wait_s);
  void dg_fatal(const std::string& role, const std::string& reason);
  // The role's uplink could not keep up; the switch itself comes with dg_fatal.
  void dg_slow(const std::string& role, double unsent_s);

  void open_file(std::filesystem::path path);
  void close_file();

  std::string language() const;
  void set_language(const std::string& code);
  std::string whisper_language() const;
  std::optional<std::string> stt_prompt() const;
  std::string transcribe_piece(const std::vector<std::int16_t>& samples, int rate);

  const MeetingSettings settings;
  const std::string api_key;
  Crosstalk gate;
  std::shared_ptr<LiveClient> dg;
  std::atomic<bool> live_mode{false};
  std::atomic<bool> running{false};
  std::array<std::string, 2> roles;
  std::array<std::unique_ptr<_LiveFeed>, 2> feeds;
  double now() const { return clock_(); }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::pair<std::mutex, std::condition_variable>> signal;
    std::shared_ptr<bool> done;
  };
  void worker_loop(std::size_t source);
  std::string echo_filter(const std::string& text, double time);
  void call_line(const std::string& role, double time, const std::string& text);

  Config service_cfg_;  // only the recogniser's address: a late worker needs no outside config
  OnLine on_line_;
  OnStatus on_status_;
  OnLine on_partial_;
  std::function<double()> clock_;
  RetryPause pause_;
  Console console_;

  mutable std::mutex language_mutex_;
  std::string language_;

  std::array<PieceQueue, 2> jobs_;
  std::mutex pipe_lock_;
  std::vector<Worker> workers_;
  bool workers_closed_ = false;
  std::atomic<bool> workers_started_{false};
  std::mutex fallback_mutex_;

  std::mutex file_lock_;
  std::filesystem::path transcript_path_;
  bool file_open_ = false;

  std::mutex recent_mutex_;
  std::deque<std::pair<std::string, double>> recent_system_;
};

}  // namespace dorlix
