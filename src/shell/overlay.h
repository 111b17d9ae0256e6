#pragma once

#include "core/status.h"
#include "shell/overlay_model.h"

#include <QElapsedTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QLabel;
class QTimer;
class QWidget;

namespace dorlix {

class DotView;
class GearLabel;
class WaveView;

// The status pill at the bottom centre of the screen. Its window is the root of the GUI: every
// other window and toast is its child. It never takes the keyboard focus, so the paste still
// reaches the application the user was typing in.
class Overlay : public StatusDisplay {
 public:
  // `level_source` returns the microphone level 0..1 (none: 0.0); `on_settings` runs on a gear click.
  explicit Overlay(std::function<float()> level_source = {}, std::function<void()> on_settings = {});
  ~Overlay() override;
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Builds the window, hidden. GUI thread only, before the event loop runs. The queue pump runs
  // only while statuses wait and the animation only while the window shows, so an idle program
  // never wakes for them.
  void start();

  // Any thread, never blocks: queued for the next pump.
  void show(const std::string& kind, const std::string& text, int auto_hide_ms = 0);
  void hide();
  void set_status(const std::string& kind, const std::string& text, int auto_hide_ms = 0) override {
    show(kind, text, auto_hide_ms);
  }
  void hide_status() override { hide(); }

  // Any thread; the controller sets these once it exists.
  void set_level_source(std::function<float()> level_source);
  void set_settings_callback(std::function<void()> on_settings);

  // The parent of every other window; null before start().
  QWidget* root() const { return root_.get(); }

  const StatusBoard& board() const { return board_; }
  const Wave& wave() const { return wave_; }

 private:
  void pump();
  void wake_pump();
  void auto_hide();
  void animate();
  void render();
  void sync_auto_hide_timer();
  void open_settings();
  float read_level();

  StatusBoard board_;
  Wave wave_;
  QElapsedTimer clock_;

  std::mutex callbacks_mutex_;
  std::function<float()> level_source_;
  std::function<void()> on_settings_;

  std::unique_ptr<QWidget> root_;
  DotView* dot_ = nullptr;
  WaveView* wave_view_ = nullptr;
  QLabel* text_ = nullptr;
  GearLabel* gear_ = nullptr;
  QTimer* pump_timer_ = nullptr;
  std::atomic<bool> started_{false};  // published after the timers exist, for wake_pump
  QTimer* animation_timer_ = nullptr;
  QTimer* auto_hide_timer_ = nullptr;
};

// Creates the GUI for start-up: the dark theme for every window and the started overlay.
// Throws std::runtime_error with the reason when no window can be made.
std::unique_ptr<Overlay> create_overlay(std::function<float()> level_source = {},
                                        std::function<void()> on_settings = {});

}  // namespace dorlix
