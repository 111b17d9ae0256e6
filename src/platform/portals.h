#pragma once

#include "platform/clipboard.h"
#include "platform/desktop_session.h"
#include "platform/key_listener.h"
#include "platform/key_sender.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dorlix {

// The desktop portals (org.freedesktop.portal.Desktop on the session bus) that give a Wayland
// program global hotkeys and synthetic keys. Every D-Bus object of theirs lives on a thread
// "portal" of its own; callers never wait on the bus longer than the time-outs below.

// The application id the portals know Dorlix by; a desktop entry of that name is installed.
inline constexpr const char* PORTAL_APP_ID = "org.dorlix.Dorlix";

// The same as probe_portals, on the bus at `bus_address` (empty: the session bus).
PortalVersions probe_portals_on(const std::string& bus_address, int timeout_ms = 1000);

enum class RegisterResult { registered = 1, already_registered, not_offered, failed };

// Registers this process's shared session-bus connection with the host Registry, so that portal
// calls on it carry `app_id`. The portal allows it once, before any other portal call on that
// connection. With `bus_address`, a connection there named "dorlix-registered:" + address is
// opened, registered and left open for such calls. The listener and the RemoteDesktop back-end
// register their own connections themselves. Never throws.
RegisterResult register_portal_app_id(const std::string& app_id = PORTAL_APP_ID, const std::string& bus_address = {},
                                      int timeout_ms = 2000);

// The shortcut portal's trigger for a set of Dorlix key names ("f8" -> "F8", {"ctrl", "shift",
// "d"} -> "CTRL+SHIFT+d"): modifiers CTRL, ALT, SHIFT, LOGO and one xkbcommon key name. The side
// of a modifier is dropped (the portal has no Right Ctrl). Nothing when the keys have no such
// form: modifiers alone, or more than one other key.
std::optional<std::string> portal_trigger(const std::set<std::string>& keys);

// A binding the shortcut portal cannot take, and the trigger suggested instead.
struct UnexpressibleBinding {
  std::string binding;  // "dictate"
  std::string keys;     // "right ctrl"
  std::string nearest;  // "F8"
  std::string message;  // for the user, Ukrainian
};

// For a binding without a portal trigger: a lone modifier or modifiers alone get the first
// function key (F8, F9, F10, F7, F6, F12, F11) no other binding's trigger uses, since
// push-to-talk wants one key held; several other keys keep the modifiers and the first key.
UnexpressibleBinding unexpressible_binding(const HotkeyBinding& binding, const HotkeyBindings& all);

struct PortalKeyOptions {
  std::string bus_address;  // empty: the session bus
  std::string app_id = PORTAL_APP_ID;
  int call_timeout_ms = 5000;   // a method's reply, and the Response of one without a dialog
  int bind_timeout_ms = 30000;  // BindShortcuts may wait on the desktop's confirmation dialog
};

// Global hotkeys through org.freedesktop.portal.GlobalShortcuts: one session binds every
// binding except "cancel"; while something records, a second session binds "cancel" alone, so
// Esc is never taken from other programs otherwise. `Activated` reports the binding's keys
// going down (modifiers first), `Deactivated` them going up in reverse. `start` throws
// std::runtime_error when the portal refuses or does not answer in time.
class PortalKeyListener : public PlatformKeyListener {
 public:
  // Bindings the portal cannot express; they are left out of the session. Filled by `start`.
  virtual std::vector<UnexpressibleBinding> unexpressible() const = 0;
};

std::unique_ptr<PortalKeyListener> make_portal_key_listener(
    PortalKeyOptions options, PlatformKeyListener::Callback on_key,
    std::function<void(const std::string& reason)> on_lost = {});

struct RemoteDesktopOptions {
  std::string bus_address;  // empty: the session bus
  std::string app_id = PORTAL_APP_ID;
  // The restore token kept in the credential store; empty when none. Called on the portal thread.
  std::function<std::string()> load_token;
  std::function<void(const std::string& token)> save_token;
  int call_timeout_ms = 5000;      // a method's reply, and the Response of one without a dialog
  int start_timeout_ms = 60000;    // Start may wait on the desktop's permission dialog
  int send_wait_ms = 5000;         // how long a chord waits for the session to open
  int idle_close_ms = 5000;        // the session closes this long after the last chord
  int prepared_close_ms = 600000;  // ... or this long after `prepare` when nothing was sent
  int transfer_timeout_ms = 5000;  // a pasting program that stops reading gets this long
};

// Key chords through a keyboard-only org.freedesktop.portal.RemoteDesktop session
// ("portal-remotedesktop"), which persists (persist_mode 2) with the restore token. Throws
// std::runtime_error when the portal offers no RemoteDesktop or no Qt application exists.
// Once the user declines the session, chords are refused until the program starts again, so
// the permission dialog is not shown at every paste.
std::unique_ptr<KeyBackend> make_remote_desktop_backend(const RemoteDesktopOptions& options);

struct RemoteDesktopBackends {
  std::unique_ptr<KeyBackend> keys;
  std::unique_ptr<ClipboardBackend> clipboard;  // null when the portal offers no Clipboard
  std::string no_clipboard;                     // why `clipboard` is null
};

// The key back-end above and a clipboard back-end ("portal-clipboard") over one session, so the
// desktop asks once for both. The session also asks for the clipboard (org.freedesktop.portal.
// Clipboard) when the portal offers it; `set_text` then opens the session like `send` does and
// offers the text as UTF-8 until something else takes the clipboard, keeping the session open
// meanwhile, since closing it drops the offer. The portal has no primary selection. Throws
// std::runtime_error as make_remote_desktop_backend does.
RemoteDesktopBackends make_remote_desktop_backends(const RemoteDesktopOptions& options);

}  // namespace dorlix
