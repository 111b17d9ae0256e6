/*
 * Plays a meeting engine whose results are fixed in advance by a Script and whose calls are
 * recorded in Counters that outlive the session. start() writes a small transcript, stop() returns
 * its path, and the later passes and questions answer from the script without touching the file.
 * Two flags under one mutex and condition variable let a test hold start() or stop() midway while
 * it looks at the caller.
 */
#pragma once

#include "meeting_flow/session_port.h"
#include "support/temp_dir.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dorlix::test {

// A meeting engine that writes a transcript file of its own and counts what it was asked to do.
// `stop_gate`, when closed, holds stop() until the test opens it.
class SessionDouble : public MeetingSessionPort {
 public:
  struct Script {
    std::filesystem::path dir;
    // Left empty, the start succeeds; otherwise start() throws this text before any file is
    // written.
    std::string start_error;
    bool post_process_ok = true;
    bool recordings_kept = false;  // after a failed pass, or when kept without one
    double lost_seconds = 0;       // the pass finds a recording that lost audio
    // What each "🔄 Переобробити" comes to, in order; a failure that keeps the recordings after that.
    std::vector<FullPassOutcome> reprocess_outcomes;
    bool auto_summary = true;
    std::optional<std::string> summary = std::string("Домовились про все.");
    // When set, ask() and summarize() both throw it.
    std::string ask_error;
    std::string meeting_id = "id-1";
  };

  struct Counters {
    std::atomic<int> stops{0};
    std::atomic<int> post_processes{0};
    std::atomic<int> summaries{0};
    std::atomic<int> kept{0};
    std::atomic<int> reprocesses{0};
    std::atomic<bool> stop_entered{false};
    std::atomic<bool> start_entered{false};
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool gate_open = true;
    bool start_open = true;  // closed: start() waits, as on a sound server that does not answer
    std::string language_set = "<none>";

    // Holds stop() only; `start_open` is closed directly by the test that needs it. Closing wakes
    // nobody, because waiters care only about opening.
    void close_gate() {
      std::lock_guard lock(gate_mutex);
      gate_open = false;
    }
    // Opens both gates. One condition variable serves start() and stop() with different
    // conditions, so notify_all() is needed to reach whichever of them waits.
    void open_gate() {
      {
        std::lock_guard lock(gate_mutex);
        gate_open = true;
        start_open = true;
      }
      gate_cv.notify_all();
    }
  };

  // `counters` is kept by reference and must outlive the session. Inside the initialiser,
  // `callbacks` in the brackets means the parameter, not the member of the same name.
  SessionDouble(Script script, Counters& counters, MeetingSessionCallbacks callbacks)
      : script_(std::move(script)), counters_(counters), callbacks(std::move(callbacks)) {}

  void start() override {
    counters_.start_entered = true;
    {
      std::unique_lock lock(counters_.gate_mutex);
      counters_.gate_cv.wait(lock, [this] { return counters_.start_open; });
    }
    if (!script_.start_error.empty()) throw std::runtime_error(script_.start_error);
    // Built from a serial number, so meetings that share a folder get different files: serial 0
    // gives "10-10", serial 1 gives "10-11".
    path_ = script_.dir / ("meeting_2026-01-02_10-" + std::to_string(10 + serial()) + ".md");
    write_file(path_, "# Зустріч\n\n**[10:00:01] Я:** привіт\n");
  }
  std::filesystem::path stop() override {
    counters_.stop_entered = true;
    std::unique_lock lock(counters_.gate_mutex);
    counters_.gate_cv.wait(lock, [this] { return counters_.gate_open; });
    // Raised after the wait, while `stop_entered` is set before it, so a test can tell a stop that
    // was asked for from one that is done.
    ++counters_.stops;
    return path_;
  }
  FullPassOutcome post_process_transcript(const std::function<void(const std::string&)>& progress) override {
    ++counters_.post_processes;
    if (progress) progress("Повний прохід 1/1");
    FullPassOutcome outcome;
    // Lost audio is checked first and overrides `post_process_ok`; only the plain failure passes
    // on `recordings_kept`.
    if (script_.lost_seconds > 0) {
      outcome.result = FullPassOutcome::Result::incomplete;
      outcome.lost_seconds = script_.lost_seconds;
    } else if (script_.post_process_ok) {
      outcome.result = FullPassOutcome::Result::rewritten;
    } else {
      outcome.error = "STT HTTP 500";
      outcome.recordings_kept = script_.recordings_kept;
    }
    return outcome;
  }
  bool keep_recordings() override {
    ++counters_.kept;
    return script_.recordings_kept;
  }
  FullPassOutcome reprocess(const std::function<void(const std::string&)>& progress) override {
    // The old value of the counter is the index, so the first call takes outcome 0. The counter is
    // shared, so sessions using the same Counters go on from each other's index.
    const std::size_t n = static_cast<std::size_t>(counters_.reprocesses++);
    if (progress) progress("Повторний прохід");
    if (n < script_.reprocess_outcomes.size()) return script_.reprocess_outcomes[n];
    FullPassOutcome outcome;
    outcome.error = "STT HTTP 500";
    outcome.recordings_kept = true;
    return outcome;
  }
  std::optional<std::string> finalize_with_summary(const std::string& notes) override {
    ++counters_.summaries;
    notes_seen = notes;
    return script_.summary;
  }
  std::string summarize(const std::string& transcript, const std::string& notes) override {
    if (!script_.ask_error.empty()) throw std::runtime_error(script_.ask_error);
    return "підсумок з " + std::to_string(transcript.size()) + " знаків, нотатки: " + notes;
  }
  std::string ask(const std::string&, const std::string& question, const std::string&) override {
    if (!script_.ask_error.empty()) throw std::runtime_error(script_.ask_error);
    return "відповідь на " + question;
  }
  void set_language(const std::string& code) override {
    // The code is a plain string, so the write is guarded by the mutex the gates use.
    std::lock_guard lock(counters_.gate_mutex);
    counters_.language_set = code;
  }
  void set_crosstalk_mode(const std::string&) override {}
  void set_recipe(const std::string&) override {}
  std::string language() const override { return ""; }
  std::string crosstalk_mode() const override { return "strict"; }
  std::string recipe() const override { return "sales"; }
  bool auto_summary() const override { return script_.auto_summary; }
  std::string meeting_id() const override { return script_.meeting_id; }
  std::filesystem::path transcript_path() const override { return path_; }

  std::string notes_seen;

 private:
  // Static and atomic, so the count runs on across sessions and test cases in the process.
  static int serial() {
    static std::atomic<int> n{0};
    return n++;
  }
  Script script_;
  Counters& counters_;
  std::filesystem::path path_;

 public:
  MeetingSessionCallbacks callbacks;
};

}  // namespace dorlix::test
