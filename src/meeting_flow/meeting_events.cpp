/*
 * Turns calls from any thread into small tagged records in one mutex-guarded queue, which take_all
 * empties in batches. The named producers differ only in the kind string and in which text slots
 * they fill; all of them go through push, so the drop after mark_gone applies to them alike. The
 * notes, the transcript path and the reprocess action sit beside the queue as latest values under
 * the same mutex.
 */
#include "meeting_flow/meeting_events.h"

namespace dorlix {

void MeetingEvents::add_line(const std::string& role, const std::string& ts, const std::string& text) {
  push({"line", role, ts, text});
}

void MeetingEvents::add_partial(const std::string& role, const std::string& ts, const std::string& text) {
  push({"partial", role, ts, text});
}

void MeetingEvents::set_status(const std::string& text) { push({"status", text, "", ""}); }
void MeetingEvents::drop_partials() { push({"drop_partials", "", "", ""}); }
void MeetingEvents::show_summary(const std::string& text) { push({"summary", text, "", ""}); }

void MeetingEvents::finish(const std::string& status_text, const std::string& cabinet_url) {
  push({"finish", status_text, cabinet_url, ""});
}

void MeetingEvents::close() { push({"close", "", "", ""}); }
void MeetingEvents::hide() { push({"hide", "", "", ""}); }
void MeetingEvents::show_again() { push({"show", "", "", ""}); }

void MeetingEvents::push(MeetingEvent event) {
  std::lock_guard lock(mutex_);
  // mark_gone sets the flag and clears the queue under this same lock, so no event can slip in
  // behind the clearing.
  if (!gone_) queue_.push_back(std::move(event));
}

std::vector<MeetingEvent> MeetingEvents::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<MeetingEvent> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void MeetingEvents::mark_gone() {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
    queue_.clear();
    // What it holds (the finished meeting's engine) goes with the window, outside the lock.
    action = std::move(reprocess_);
    // A moved-from std::function has no guaranteed state, so it is emptied explicitly.
    reprocess_ = nullptr;
  }
}

bool MeetingEvents::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

std::string MeetingEvents::get_notes_text() const {
  std::lock_guard lock(mutex_);
  return notes_cache_;
}

void MeetingEvents::set_notes_cache(std::string notes) {
  std::lock_guard lock(mutex_);
  notes_cache_ = std::move(notes);
}

std::filesystem::path MeetingEvents::transcript_path() const {
  std::lock_guard lock(mutex_);
  return transcript_path_;
}

void MeetingEvents::set_transcript_path(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  transcript_path_ = std::move(path);
}

void MeetingEvents::offer_reprocess(std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    reprocess_ = std::move(action);
  }
  // Queued after the inner scope has released the mutex, because push locks it again. The action
  // is stored first, so a reader of this event already finds it.
  push({"reprocess", "offer", "", ""});
}

void MeetingEvents::withdraw_reprocess() {
  {
    std::lock_guard lock(mutex_);
    reprocess_ = nullptr;
  }
  push({"reprocess", "withdraw", "", ""});
}

// Hands out a copy, possibly empty, so the caller runs it without holding the mutex.
std::function<void()> MeetingEvents::reprocess_action() const {
  std::lock_guard lock(mutex_);
  return reprocess_;
}

}  // namespace dorlix
