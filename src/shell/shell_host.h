#pragma once

#include <filesystem>
#include <string>

namespace dorlix {

class Config;
class DictationStore;
class StatusDisplay;

// What the tray and the settings window need from the controller, which they cannot link. Every
// call returns at once: windows are scheduled on the GUI thread, slow work runs on threads of its own.
class ShellHost {
 public:
  virtual ~ShellHost() = default;

  virtual Config& shell_config() = 0;
  virtual DictationStore& shell_store() = 0;
  // Null when there is no overlay to show a status on.
  virtual StatusDisplay* shell_status() = 0;
  virtual std::filesystem::path shell_data_dir() = 0;

  virtual bool meeting_active() = 0;
  virtual void toggle_meeting() = 0;
  // Brings back a hidden meeting window; nothing when there is none.
  virtual void show_meeting_window() = 0;
  virtual void open_archive_chat() = 0;
  virtual void open_dictation_history() = 0;
  virtual void open_settings() = 0;
  virtual void reinstall_hook() = 0;
  virtual void check_updates(bool silent) = 0;
  virtual void apply_autostart(bool enabled) = 0;
  [[noreturn]] virtual void request_quit() = 0;
};

}  // namespace dorlix
