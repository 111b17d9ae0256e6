#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace dorlix {

// One change for the meeting window, applied by its pump on the GUI thread.
struct MeetingEvent {
  std::string kind;
  std::string a;
  std::string b;
  std::string c;
  bool operator==(const MeetingEvent&) const = default;
};

// The meeting window's queue. Producers on any thread share it, and it outlives the widget: once
// the window is gone (a handled "close" or "× Закрити"), events are dropped instead of piling up.
class MeetingEvents {
 public:
  void add_line(const std::string& role, const std::string& ts, const std::string& text);
  void add_partial(const std::string& role, const std::string& ts, const std::string& text);
  void set_status(const std::string& text);
  void drop_partials();
  void show_summary(const std::string& text);
  void finish(const std::string& status_text, const std::string& cabinet_url = {});
  void close();
  void hide();
  void show_again();
  void push(MeetingEvent event);

  // Everything queued so far, oldest first.
  std::vector<MeetingEvent> take_all();
  // The widget is gone: nothing is queued from now on.
  void mark_gone();
  bool gone() const;

  std::string get_notes_text() const;
  void set_notes_cache(std::string notes);

  std::filesystem::path transcript_path() const;
  void set_transcript_path(std::filesystem::path path);

  // "🔄 Переобробити" on the finished window. `action` starts the pass again on a worker and
  // returns at once; the window calls it on the GUI thread when the button is pressed.
  void offer_reprocess(std::function<void()> action);
  // The button goes: the recordings are gone (or never were).
  void withdraw_reprocess();
  std::function<void()> reprocess_action() const;

 private:
  mutable std::mutex mutex_;
  std::deque<MeetingEvent> queue_;
  bool gone_ = false;
  std::string notes_cache_;
  std::filesystem::path transcript_path_;
  std::function<void()> reprocess_;
};

}  // namespace dorlix
