/*
 * Wraps a platform key listener that can be replaced at any time, and hands its keys on under the
 * program's own names. Bindings and the recording state are kept here, so each new platform
 * listener receives them. A lost hook is only logged, and running then relies on what the platform
 * listener reports.
 */
#include "keyboard/hotkey_listener.h"

#include "core/log.h"
#include "keyboard/key_names.h"

namespace dorlix {

HotkeyListener::HotkeyListener(OnEvent on_event, PlatformFactory factory)
    : on_event_(std::move(on_event)), factory_(std::move(factory)) {}

HotkeyListener::~HotkeyListener() { stop(); }

void HotkeyListener::start() {
  stop();
  // The new listener is stored only after its start succeeded, so a throw leaves platform_ empty
  // and running false.
  auto platform = factory_([this](const ListenerKey& key, KeyAction action) { on_key(key, action); },
                           [](const std::string& reason) { logger(LOG_KBD)->warn("keyboard hook ended: {}", reason); });
  platform->set_bindings(bindings_);
  platform->start();
  if (recording_) platform->set_recording(true);
  platform_ = std::move(platform);
}

void HotkeyListener::set_recording(bool recording) {
  recording_ = recording;
  if (platform_) platform_->set_recording(recording);
}

std::string HotkeyListener::backend_name() const { return platform_ ? platform_->backend_name() : std::string(); }

void HotkeyListener::stop() {
  if (!platform_) return;
  // The listener is destroyed even if its stop throws, which also lets the destructor call this.
  try {
    platform_->stop();
  } catch (...) {
  }
  platform_.reset();
}

bool HotkeyListener::running() const { return platform_ && platform_->running(); }

void HotkeyListener::on_key(const ListenerKey& key, KeyAction action) {
  // The program's own faults must never break the hook.
  try {
    // Keys without a name are dropped silently.
    if (auto name = listener_key_name(key)) on_event_(*name, action, key.scan_code, key.at_s);
  } catch (const std::exception& e) {
    logger(LOG_KBD)->error("{}\n{}", action == KeyAction::down ? "on_press error" : "on_release error", e.what());
  } catch (...) {
    logger(LOG_KBD)->error(action == KeyAction::down ? "on_press error" : "on_release error");
  }
}

}  // namespace dorlix
