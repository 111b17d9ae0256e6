#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace dorlix {

// What the environment says about the desktop session, read once at start-up.
struct SessionEnv {
  std::string session_type;        // XDG_SESSION_TYPE
  std::string wayland_display;     // WAYLAND_DISPLAY
  std::string display;             // DISPLAY (also set under XWayland)
  std::string current_desktop;     // XDG_CURRENT_DESKTOP
  std::string sway_socket;         // SWAYSOCK
  std::string hyprland_signature;  // HYPRLAND_INSTANCE_SIGNATURE
  std::string runtime_dir;         // XDG_RUNTIME_DIR

  static SessionEnv from_process();
};

// Versions of the desktop portal's interfaces on the session bus; 0 = not offered.
struct PortalVersions {
  uint32_t global_shortcuts = 0;
  uint32_t remote_desktop = 0;
  uint32_t clipboard = 0;
  bool host_registry = false;  // org.freedesktop.host.portal.Registry
};

enum class SessionType { x11 = 1, wayland, none };

struct DesktopSession {
  SessionType type = SessionType::none;
  std::string desktop;    // "sway", "hyprland", "kde", "gnome", ... in lower case; may be empty
  bool xwayland = false;  // an X server answers beside the compositor
  std::string wayland_display;
  std::string sway_socket;
  std::string hyprland_signature;
  std::string runtime_dir;
  PortalVersions portals;
  std::map<std::string, uint32_t> wayland_globals;  // interface name -> version the compositor offers

  bool has_global(const std::string& interface_name) const { return wayland_globals.count(interface_name) > 0; }
  // One line for the log: "wayland (sway) + XWayland; portals: ...; globals: ...".
  std::string describe() const;
};

// Pure: the session from what was read and probed. The environment names a candidate; the probes
// decide (a WAYLAND_DISPLAY nobody answers on is not a Wayland session).
DesktopSession classify_session(const SessionEnv& env, const PortalVersions& portals,
                                const std::map<std::string, uint32_t>& wayland_globals, bool wayland_answered);

// Asks org.freedesktop.portal.Desktop for its interfaces' `version` over the session bus. Any
// thread; gives up after `timeout_ms` per call. Nothing offered when no bus or portal answers.
PortalVersions probe_portals(int timeout_ms = 1000);

// Connects to the compositor on a private connection and lists its globals; empty when nobody
// answers (`answered` tells the two apart).
std::map<std::string, uint32_t> probe_wayland_globals(const std::string& wayland_display, bool* answered = nullptr);

// All of the above for this process.
DesktopSession detect_session();

}  // namespace dorlix
