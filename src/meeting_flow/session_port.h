#pragma once

#include "meeting/full_pass.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dorlix {

class Config;

// What the orchestration needs of a meeting's engine; tests put a double behind it.
class MeetingSessionPort {
 public:
  using OnLine = std::function<void(const std::string& role, const std::string& ts, const std::string& text)>;
  using OnStatus = std::function<void(const std::string& text)>;

  virtual ~MeetingSessionPort() = default;

  virtual void start() = 0;  // throws with a text for the user
  virtual std::filesystem::path stop() = 0;
  virtual FullPassOutcome post_process_transcript(const std::function<void(const std::string&)>& progress) = 0;
  // Instead of a pass: keeps the recordings for a later one; true when any is kept.
  virtual bool keep_recordings() = 0;
  // The pass again over the kept recordings, once the meeting has finished.
  virtual FullPassOutcome reprocess(const std::function<void(const std::string&)>& progress) = 0;
  virtual std::optional<std::string> finalize_with_summary(const std::string& notes) = 0;
  virtual std::string summarize(const std::string& transcript, const std::string& notes) = 0;
  virtual std::string ask(const std::string& transcript, const std::string& question, const std::string& notes) = 0;
  virtual void set_language(const std::string& code) = 0;
  virtual void set_crosstalk_mode(const std::string& mode) = 0;
  virtual void set_recipe(const std::string& key) = 0;

  virtual std::string language() const = 0;
  virtual std::string crosstalk_mode() const = 0;
  virtual std::string recipe() const = 0;
  virtual bool auto_summary() const = 0;
  virtual std::string meeting_id() const = 0;
  virtual std::filesystem::path transcript_path() const = 0;
};

struct MeetingSessionCallbacks {
  MeetingSessionPort::OnLine on_line;
  MeetingSessionPort::OnStatus on_status;
  MeetingSessionPort::OnLine on_partial;
};

// Builds a meeting session for the orchestration.
using MeetingSessionFactory = std::function<std::unique_ptr<MeetingSessionPort>(MeetingSessionCallbacks)>;

// The real engine with the real microphone and system-audio captures.
MeetingSessionFactory real_meeting_sessions(const Config& cfg, std::string groq_key,
                                            std::filesystem::path transcripts_dir);

}  // namespace dorlix
