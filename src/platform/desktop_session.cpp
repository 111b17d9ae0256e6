/*
 * Works out which display system and desktop the process runs under and sums it up for the log.
 * Environment variables are gathered into a SessionEnv, the compositor and the portals are probed,
 * and classify_session combines the results without reading anything itself. The order in
 * detect_session matters: the compositor's answer decides whether the portals are asked at all.
 */
#include "platform/desktop_session.h"

#include "core/paths.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace dorlix {
namespace {

std::string lower(std::string text) {
  // The unsigned char parameter keeps bytes above 0x7f from turning negative, which std::tolower
  // does not accept.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string env_or_empty(const char* name) { return process_env(name).value_or(""); }

// XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME", "KDE", "sway").
std::string desktop_from(const SessionEnv& env) {
  // The compositors' own variables outrank XDG_CURRENT_DESKTOP; if both are set, sway wins.
  if (!env.sway_socket.empty()) return "sway";
  if (!env.hyprland_signature.empty()) return "hyprland";
  std::string list = lower(env.current_desktop);
  // The outer loop runs over the table, so table order settles a list with two known names:
  // "KDE:GNOME" gives "gnome". A part must match whole.
  for (const char* known :
       {"gnome", "kde", "sway", "hyprland", "xfce", "lxqt", "cinnamon", "mate", "budgie", "wlroots"}) {
    std::stringstream parts(list);
    std::string part;
    while (std::getline(parts, part, ':')) {
      if (part == known) return known;
    }
  }
  const auto colon = list.find(':');
  return colon == std::string::npos ? list : list.substr(colon + 1);
}

}  // namespace

SessionEnv SessionEnv::from_process() {
  SessionEnv env;
  env.session_type = env_or_empty("XDG_SESSION_TYPE");
  env.wayland_display = env_or_empty("WAYLAND_DISPLAY");
  env.display = env_or_empty("DISPLAY");
  env.current_desktop = env_or_empty("XDG_CURRENT_DESKTOP");
  env.sway_socket = env_or_empty("SWAYSOCK");
  env.hyprland_signature = env_or_empty("HYPRLAND_INSTANCE_SIGNATURE");
  env.runtime_dir = env_or_empty("XDG_RUNTIME_DIR");
  return env;
}

DesktopSession classify_session(const SessionEnv& env, const PortalVersions& portals,
                                const std::map<std::string, uint32_t>& wayland_globals, bool wayland_answered) {
  DesktopSession session;
  session.portals = portals;
  session.runtime_dir = env.runtime_dir;
  session.desktop = desktop_from(env);
  // A compositor that answered decides; XDG_SESSION_TYPE alone is often stale (set by the login
  // manager, inherited by terminals started elsewhere).
  if (wayland_answered) {
    session.type = SessionType::wayland;
    // WAYLAND_DISPLAY can be empty here when XDG_SESSION_TYPE alone prompted the probe;
    // "wayland-0" is libwayland's default name.
    session.wayland_display = env.wayland_display.empty() ? "wayland-0" : env.wayland_display;
    session.wayland_globals = wayland_globals;
    session.xwayland = !env.display.empty();
    session.sway_socket = env.sway_socket;
    session.hyprland_signature = env.hyprland_signature;
  } else if (!env.display.empty()) {
    // Reached only when no compositor answered, so the Wayland fields stay empty. Without DISPLAY
    // the type stays none.
    session.type = SessionType::x11;
  }
  return session;
}

std::string DesktopSession::describe() const {
  std::string out;
  switch (type) {
    case SessionType::x11: out = "x11"; break;
    case SessionType::wayland: out = "wayland"; break;
    case SessionType::none: out = "none"; break;
  }
  if (!desktop.empty()) out += " (" + desktop + ")";
  if (type == SessionType::wayland) out += xwayland ? " + XWayland" : ", no XWayland";
  out += "; portals: GlobalShortcuts v" + std::to_string(portals.global_shortcuts) + ", RemoteDesktop v" +
         std::to_string(portals.remote_desktop) + ", Clipboard v" + std::to_string(portals.clipboard) +
         (portals.host_registry ? ", host Registry" : "");
  if (type == SessionType::wayland) {
    std::string wanted;
    for (const char* name : {"zwp_virtual_keyboard_manager_v1", "ext_data_control_manager_v1",
                             "zwlr_data_control_manager_v1", "wl_seat"}) {
      if (has_global(name)) wanted += (wanted.empty() ? "" : ", ") + std::string(name);
    }
    out += "; globals: " + (wanted.empty() ? std::string("none of ours") : wanted);
  }
  return out;
}

DesktopSession detect_session() {
  const SessionEnv env = SessionEnv::from_process();
  bool answered = false;
  std::map<std::string, uint32_t> globals;
  // Either hint is enough to try the probe. With neither, `answered` stays false and the session
  // can only be x11 or none.
  if (!env.wayland_display.empty() || lower(env.session_type) == "wayland") {
    globals = probe_wayland_globals(env.wayland_display, &answered);
  }
  // Only a Wayland session uses the portals; an X11 start does not wait on the bus for them.
  return classify_session(env, answered ? probe_portals() : PortalVersions{}, globals, answered);
}

}  // namespace dorlix
