/*
 * Tries hotkey back-ends in order until one starts, and puts the desktop choice into words for the
 * user. The chain listener keeps the back-end that started and passes later calls on to it.
 * Separately, one process-wide DesktopChoice sits behind a mutex: it is replaced as a whole or has
 * just its hotkey name updated, and readers get a copy. The summary is built from the choice
 * passed in and never touches that shared state.
 */
#include "platform/desktop_backends.h"

#include "core/log.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace dorlix {
namespace {

// active_ is null until a start succeeds and again after stop, so the forwarding methods test it
// first. No lock guards it: start, stop and the forwarders must not overlap on different threads.
class ChainKeyListener : public PlatformKeyListener {
 public:
  ChainKeyListener(std::vector<HotkeyCandidate> candidates, Callback on_key,
                   std::function<void(const std::string&)> on_lost, std::function<void(const std::string&)> on_chosen)
      : candidates_(std::move(candidates)),
        on_key_(std::move(on_key)),
        on_lost_(std::move(on_lost)),
        on_chosen_(std::move(on_chosen)) {}

  // Only stored here and handed over in start; a call after start does not reach the listener
  // already running.
  void set_bindings(const HotkeyBindings& bindings) override { bindings_ = bindings; }

  void start() override {
    std::string reasons;
    for (auto& candidate : candidates_) {
      try {
        // The callbacks are copied, not moved, because the next candidate needs them too if this
        // one fails.
        auto listener = candidate.make(on_key_, on_lost_);
        listener->set_bindings(bindings_);
        // When this throws, the local listener is destroyed before the next candidate is made, and
        // active_ is left as it was.
        listener->start();
        logger(LOG_KBD)->info("hotkeys: {}", listener->backend_name());
        name_ = listener->backend_name();
        active_ = std::move(listener);
        if (on_chosen_) on_chosen_(name_);
        return;
      } catch (const std::exception& e) {
        logger(LOG_KBD)->warn("hotkeys: {} unavailable: {}", candidate.name, e.what());
        // Uses the candidate's own name, since a failing make leaves no listener to ask. Two
        // failures read like "a: no answer; b: no display", which becomes the text of the final
        // exception.
        reasons += (reasons.empty() ? "" : "; ") + candidate.name + ": " + e.what();
      }
    }
    // Reports an empty name before throwing, so whoever keeps the choice does not go on showing an
    // earlier back-end.
    if (on_chosen_) on_chosen_("");
    throw std::runtime_error(candidates_.empty() ? "no hotkey back-end for this desktop" : reasons);
  }

  void stop() override {
    // Makes a second stop, or a stop without a start, do nothing. name_ is kept, so backend_name()
    // still answers afterwards.
    if (!active_) return;
    active_->stop();
    active_.reset();
  }
  bool running() const override { return active_ && active_->running(); }
  void set_recording(bool recording) override {
    // A change that comes while nothing is active is dropped, not replayed at the next start.
    if (active_) active_->set_recording(recording);
  }
  std::string backend_name() const override { return name_; }
  // With no active listener this falls back to true, the same as the interface's default.
  bool refresh_periodically() const override { return !active_ || active_->refresh_periodically(); }

 private:
  std::vector<HotkeyCandidate> candidates_;
  Callback on_key_;
  std::function<void(const std::string&)> on_lost_;
  std::function<void(const std::string&)> on_chosen_;
  HotkeyBindings bindings_;
  std::unique_ptr<PlatformKeyListener> active_;
  std::string name_;
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  // Two names "a" and "b" give "a → b"; an empty list gives the word for none.
  for (const auto& name : names) out += (out.empty() ? "" : " → ") + name;
  return out.empty() ? "немає" : out;
}

struct Current {
  std::mutex mutex;
  DesktopChoice choice;
};

Current& current() {
  // Created on first use and never deleted, so the mutex stays valid for threads still running
  // while static objects are destroyed at exit.
  static Current* state = new Current;
  return *state;
}

}  // namespace

std::unique_ptr<PlatformKeyListener> make_chain_key_listener(std::vector<HotkeyCandidate> candidates,
                                                             PlatformKeyListener::Callback on_key,
                                                             std::function<void(const std::string&)> on_lost,
                                                             std::function<void(const std::string&)> on_chosen) {
  return std::make_unique<ChainKeyListener>(std::move(candidates), std::move(on_key), std::move(on_lost),
                                            std::move(on_chosen));
}

DesktopSummary summarize_desktop(const DesktopChoice& choice) {
  const DesktopSession& session = choice.session;
  std::string kind;
  switch (session.type) {
    case SessionType::x11: kind = "X11"; break;
    // The suffix tells whether programs that need X11 have a server beside the compositor.
    case SessionType::wayland: kind = session.xwayland ? "Wayland + XWayland" : "Wayland"; break;
    case SessionType::none: kind = "без графічного сеансу"; break;
  }
  DesktopSummary summary;
  summary.line = kind + (session.desktop.empty() ? "" : " (" + session.desktop + ")") +
                 " · клавіші: " + (choice.hotkeys.empty() ? "немає" : choice.hotkeys) +
                 " · вставка: " + joined(choice.paste) + " · буфер: " + joined(choice.clipboard);
  // Advice is for Wayland only; X11 and sessions without graphics return with the line alone.
  if (session.type != SessionType::wayland) return summary;
  // On Wayland the X11 listener counts as missing hotkeys, because it hears keys only in X11
  // windows. This case comes first, so when paste is missing as well, only the hotkey advice is
  // shown.
  if (choice.hotkeys.empty() || choice.hotkeys == "x11-xinput2") {
    if (session.desktop == "kde") {
      summary.advice = "Гарячі клавіші в KDE: Системні параметри → Підтримка застарілих програм X11 → "
                       "«Завжди», або дозволь Dorlix глобальні скорочення, коли KDE спитає.";
    } else if (session.desktop == "gnome") {
      summary.advice = "GNOME до версії 48 не дає програмам глобальних клавіш у Wayland: увійди в сеанс "
                       "«GNOME на Xorg» або онови GNOME.";
    } else {
      summary.advice = "Цей робочий стіл не дав Dorlix ні порталу глобальних клавіш, ні прив'язок композитора: "
                       "клавіші працюють лише у вікнах X11; спробуй сеанс X11.";
    }
    // The helper hears keys on any desktop, the only way to hold-to-talk where nothing else works.
    summary.advice += " Або увімкни помічника клавіш dorlix-inputd: тоді гарячі клавіші працюють усюди.";
  } else if (choice.paste.empty()) {
    summary.advice = "Вставка недоступна: текст лишається в буфері, встав його Ctrl+V.";
  }
  return summary;
}

DesktopChoice current_desktop_choice() {
  std::lock_guard lock(current().mutex);
  // The copy is made before the lock is released, so the caller can use it freely.
  return current().choice;
}

void set_current_desktop_choice(DesktopChoice choice) {
  std::lock_guard lock(current().mutex);
  current().choice = std::move(choice);
}

void note_hotkey_backend(const std::string& chosen) {
  std::lock_guard lock(current().mutex);
  // Changes one field and keeps the rest. A later set_current_desktop_choice overwrites it, so the
  // full choice has to be stored first.
  current().choice.hotkeys = chosen;
}

}  // namespace dorlix
