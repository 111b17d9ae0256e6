/*
 * Plays the controller for shell windows under test. Action requests are appended as short strings
 * to one mutex-guarded list, which tests read back through calls() or called(). The configuration
 * and the dictation store are real objects working on the directory the test supplies.
 */
#pragma once

#include "core/config.h"
#include "history/dictation_store.h"
#include "shell/shell_host.h"

#include <atomic>
#include <memory>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace dorlix::test {

// Records what the shell asked the controller for; calls may come from the "tray" thread.
class FakeShellHost : public ShellHost {
 public:
  // With a storage the configuration is loaded from and saved to it; without, it lives in memory.
  explicit FakeShellHost(const std::filesystem::path& data_dir, std::shared_ptr<ConfigStorage> storage = nullptr)
      : config_(storage ? load_config(storage) : std::make_unique<Config>()),
        cfg(*config_),
        data_dir_(data_dir),
        store_(data_dir) {}

  Config& shell_config() override { return cfg; }
  DictationStore& shell_store() override { return store_; }
  StatusDisplay* shell_status() override { return nullptr; }
  std::filesystem::path shell_data_dir() override { return data_dir_; }

  bool meeting_active() override { return meeting.load(); }
  void toggle_meeting() override { note("toggle_meeting"); }
  void show_meeting_window() override { note("show_meeting_window"); }
  void open_archive_chat() override { note("open_archive_chat"); }
  void open_dictation_history() override { note("open_dictation_history"); }
  void open_settings() override { note("open_settings"); }
  void reinstall_hook() override { note("reinstall_hook"); }
  // The flag becomes part of the recorded text, so a test can tell a silent check from one the
  // user asked for.
  void check_updates(bool silent) override { note(silent ? "check_updates(silent)" : "check_updates"); }
  void apply_autostart(bool enabled) override { note(enabled ? "autostart on" : "autostart off"); }
  // Since it may not return, throwing is how a test that reaches it gets stopped without ending
  // the whole process.
  [[noreturn]] void request_quit() override { throw std::logic_error("request_quit in a test"); }

  // Hands out a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool called(const std::string& what) {
    std::lock_guard lock(mutex_);
    for (const auto& call : calls_)
      if (call == what) return true;
    return false;
  }

  // Must stay declared before cfg: members are initialised in declaration order, and cfg binds to
  // the object this pointer owns.
  std::unique_ptr<Config> config_;
  Config& cfg;
  // Tests set this directly; it is atomic because meeting_active() may be asked from another
  // thread.
  std::atomic<bool> meeting{false};

 private:
  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(what);
  }

  std::filesystem::path data_dir_;
  DictationStore store_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace dorlix::test
