/*
 * Puts a real MeetingSession behind the interface that the meeting orchestration works with.
 * real_meeting_sessions returns a factory; each call of it builds a session with its own callbacks
 * and wraps it in an adapter, which owns the session and passes calls on in the caller's thread.
 */
#include "meeting_flow/session_port.h"

#include "meeting/captures.h"
#include "meeting/session.h"

namespace dorlix {
namespace {

// Adds no locking and catches nothing, so a throw from the session reaches the caller as it is. s_
// is used without a check: the session passed in must not be null.
class SessionAdapter : public MeetingSessionPort {
 public:
  explicit SessionAdapter(std::unique_ptr<MeetingSession> session) : s_(std::move(session)) {}

  void start() override { s_->start(); }
  std::filesystem::path stop() override { return s_->stop(); }
  FullPassOutcome post_process_transcript(const std::function<void(const std::string&)>& progress) override {
    return s_->post_process_transcript(progress);
  }
  bool keep_recordings() override { return s_->keep_recordings(); }
  FullPassOutcome reprocess(const std::function<void(const std::string&)>& progress) override {
    return s_->reprocess(progress);
  }
  std::optional<std::string> finalize_with_summary(const std::string& notes) override {
    return s_->finalize_with_summary(notes);
  }
  std::string summarize(const std::string& transcript, const std::string& notes) override {
    return s_->summarize(transcript, notes);
  }
  std::string ask(const std::string& transcript, const std::string& question, const std::string& notes) override {
    return s_->ask(transcript, question, notes);
  }
  void set_language(const std::string& code) override { s_->set_language(code); }
  void set_crosstalk_mode(const std::string& mode) override { s_->set_crosstalk_mode(mode); }
  void set_recipe(const std::string& key) override { s_->set_recipe(key); }
  std::string language() const override { return s_->language(); }
  std::string crosstalk_mode() const override { return s_->crosstalk_mode(); }
  std::string recipe() const override { return s_->recipe(); }
  bool auto_summary() const override { return s_->settings().auto_summary; }
  std::string meeting_id() const override { return s_->meeting_id(); }
  std::filesystem::path transcript_path() const override { return s_->transcript_path(); }

 private:
  std::unique_ptr<MeetingSession> s_;
};

}  // namespace

// cfg is captured by reference and must outlive the returned factory; the key and the folder are
// moved into it.
MeetingSessionFactory real_meeting_sessions(const Config& cfg, std::string groq_key,
                                            std::filesystem::path transcripts_dir) {
  return [&cfg, key = std::move(groq_key), dir = std::move(transcripts_dir)](MeetingSessionCallbacks callbacks) {
    // key and dir stay unchanged in the factory for the next meeting, while the callbacks belong
    // to this call and are moved out. on_line and on_partial share a type, so the compiler would
    // not notice them swapped.
    return std::make_unique<SessionAdapter>(
        std::make_unique<MeetingSession>(cfg, key, std::move(callbacks.on_line), std::move(callbacks.on_status),
                                         std::move(callbacks.on_partial), dir, default_capture_factory()));
  };
}

}  // namespace dorlix
