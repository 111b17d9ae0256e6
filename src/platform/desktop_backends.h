#pragma once

#include "platform/clipboard.h"
#include "platform/desktop_session.h"
#include "platform/key_listener.h"
#include "platform/key_sender.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dorlix {

class SecretStore;

// What start-up chose for the three desktop facilities, for the log and the settings window.
struct DesktopChoice {
  DesktopSession session;
  std::vector<std::string> hotkey_candidates;  // in the order they are tried
  std::string hotkeys;                         // the one that started; empty when none did
  std::vector<std::string> paste;              // key back-ends in the order they are tried
  std::vector<std::string> clipboard;          // clipboard back-ends in the order they are tried
  std::vector<std::string> notes;              // what the user may want to know (Ukrainian)
};

// The read-only "Робочий стіл" row: one line naming the session and the back-ends, and one
// sentence of advice when something is missing (empty when all is well).
struct DesktopSummary {
  std::string line;
  std::string advice;
};
DesktopSummary summarize_desktop(const DesktopChoice& choice);

// One hotkey back-end that may be tried, made only when its turn comes.
struct HotkeyCandidate {
  std::string name;
  std::function<std::unique_ptr<PlatformKeyListener>(PlatformKeyListener::Callback,
                                                     std::function<void(const std::string&)>)>
      make;
};

// A PlatformKeyListener that starts the first candidate that starts; start() throws only when
// none does. The choice is reported through `on_chosen` at every start.
std::unique_ptr<PlatformKeyListener> make_chain_key_listener(
    std::vector<HotkeyCandidate> candidates, PlatformKeyListener::Callback on_key,
    std::function<void(const std::string&)> on_lost, std::function<void(const std::string& chosen)> on_chosen = {});

// Everything start-up needs from the desktop, chosen by probing the session.
struct DesktopPlan {
  DesktopChoice choice;
  std::vector<HotkeyCandidate> hotkeys;
  std::unique_ptr<KeySender> key_sender;
  // Clipboard back-ends are installed by choose_desktop_backends itself (install_clipboard_backends).
};

struct DesktopEnv {
  std::vector<std::string> extra_terminals;
  bool primary_selection = false;
  SecretStore* secrets = nullptr;                 // keeps the RemoteDesktop restore token
  std::function<void(const std::string&)> toast;  // any thread; may be empty
};

// On X11 exactly what the program always did; on Wayland the chains, each logged.
DesktopPlan choose_desktop_backends(const DesktopSession& session, const DesktopEnv& env);

// The choice made at start-up, for the settings window; empty before.
DesktopChoice current_desktop_choice();
void set_current_desktop_choice(DesktopChoice choice);
void note_hotkey_backend(const std::string& chosen);

}  // namespace dorlix
