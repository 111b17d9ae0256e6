#include "core/log.h"
#include "core/secret_store.h"
#include "platform/compositor_keys.h"
#include "platform/desktop_backends.h"
#include "platform/inputd_keys.h"
#include "platform/portals.h"
#include "platform/wayland_client.h"
#include "platform/linux/xtest_key_sender.h"

#include <filesystem>
#include <utility>

namespace dorlix {
namespace {

// The credential-store entry of the RemoteDesktop portal's restore token.
constexpr const char* REMOTE_DESKTOP_TOKEN_KEY = "remote_desktop_restore_token";

// Adds the back-end when it can be made; one that cannot is logged and skipped.
template <typename Backend, typename Make>
void try_add(std::vector<std::unique_ptr<Backend>>& out, std::vector<std::string>& names, const char* facility,
             const char* what, const Make& make) {
  try {
    auto backend = make();
    names.push_back(backend->name());
    out.push_back(std::move(backend));
  } catch (const std::exception& e) {
    logger(LOG_REC)->info("{}: {} unavailable: {}", facility, what, e.what());
  }
}

// The portal listener, telling the user once per start about keys the portal cannot take.
class PortalWithNotice : public PlatformKeyListener {
 public:
  PortalWithNotice(std::unique_ptr<PortalKeyListener> inner, std::function<void(const std::string&)> toast)
      : inner_(std::move(inner)), toast_(std::move(toast)) {}
  void start() override {
    inner_->start();
    for (const auto& left_out : inner_->unexpressible()) {
      logger(LOG_KBD)->warn("portal: {} ({}) cannot be a shortcut; nearest: {}", left_out.binding, left_out.keys,
                            left_out.nearest);
      if (toast_) toast_(left_out.message);
    }
  }
  void stop() override { inner_->stop(); }
  bool running() const override { return inner_->running(); }
  void set_bindings(const HotkeyBindings& bindings) override { inner_->set_bindings(bindings); }
  void set_recording(bool recording) override { inner_->set_recording(recording); }
  std::string backend_name() const override { return inner_->backend_name(); }
  bool refresh_periodically() const override { return inner_->refresh_periodically(); }

 private:
  std::unique_ptr<PortalKeyListener> inner_;
  std::function<void(const std::string&)> toast_;
};

FocusProbe focus_probe_for(const DesktopSession& session) {
  return [session]() -> std::optional<FocusedApp> {
    if (!session.sway_socket.empty()) {
      if (auto app = sway_focused_app(session.sway_socket)) return app;
    }
    if (!session.hyprland_signature.empty()) {
      if (auto app = hyprland_focused_app(session.hyprland_signature, session.runtime_dir)) return app;
    }
    // XWayland reports a focus only while one of its own windows has it.
    if (session.xwayland) return x11_focused_app();
    return std::nullopt;
  };
}

}  // namespace

DesktopPlan choose_desktop_backends(const DesktopSession& session, const DesktopEnv& env) {
  DesktopPlan plan;
  plan.choice.session = session;
  logger(LOG_MAIN)->info("desktop: {}", session.describe());
  if (session.type != SessionType::wayland) {
    // X11 (or no display at all): the listener, XTest and Qt's clipboard, as always.
    plan.choice.hotkey_candidates = {"x11-xinput2"};
    plan.choice.paste = {"xtest"};
    plan.choice.clipboard = {"x11-clipboard"};
    plan.key_sender = make_system_key_sender(env.extra_terminals);
    set_current_desktop_choice(plan.choice);
    return plan;
  }

  // The key helper serves one client: hotkeys and paste share its connection. Only a helper the
  // administrator turned on has a socket.
  std::shared_ptr<InputdClient> inputd;
  {
    const std::string socket = inputd_socket_path();
    std::error_code error;
    if (std::filesystem::exists(socket, error)) inputd = make_inputd_client(socket, env.toast);
  }

  // Hotkeys: the shortcut portal, the compositor's own binds, the key helper, and the X11
  // listener, which under XWayland hears keys only while an X11 window has the focus.
  if (session.portals.global_shortcuts > 0) {
    auto toast = env.toast;
    plan.hotkeys.push_back({"portal-globalshortcuts", [toast](PlatformKeyListener::Callback on_key,
                                                              std::function<void(const std::string&)> on_lost) {
                              return std::unique_ptr<PlatformKeyListener>(std::make_unique<PortalWithNotice>(
                                  make_portal_key_listener({}, std::move(on_key), std::move(on_lost)), toast));
                            }});
  }
  if (!session.sway_socket.empty()) {
    SwayKeyOptions options;
    options.socket_path = session.sway_socket;
    plan.hotkeys.push_back(
        {"sway-ipc", [options](PlatformKeyListener::Callback on_key, std::function<void(const std::string&)> on_lost) {
           return make_sway_key_listener(options, std::move(on_key), std::move(on_lost));
         }});
  }
  if (!session.hyprland_signature.empty()) {
    HyprlandKeyOptions options;
    options.signature = session.hyprland_signature;
    options.runtime_dir = session.runtime_dir;
    plan.hotkeys.push_back({"hyprland-ipc", [options](PlatformKeyListener::Callback on_key,
                                                      std::function<void(const std::string&)> on_lost) {
                              return make_hyprland_key_listener(options, std::move(on_key), std::move(on_lost));
                            }});
  }
  if (inputd) {
    plan.hotkeys.push_back({"dorlix-inputd", [inputd](PlatformKeyListener::Callback on_key,
                                                      std::function<void(const std::string&)> on_lost) {
                              return make_inputd_key_listener(inputd, std::move(on_key), std::move(on_lost));
                            }});
  }
  if (session.xwayland) {
    plan.hotkeys.push_back(
        {"x11-xinput2", [](PlatformKeyListener::Callback on_key, std::function<void(const std::string&)> on_lost) {
           return make_platform_key_listener(std::move(on_key), std::move(on_lost));
         }});
  }
  for (const auto& candidate : plan.hotkeys) plan.choice.hotkey_candidates.push_back(candidate.name);

  // Paste: XTest for XWayland windows, then the compositor's virtual keyboard, then the portal.
  std::vector<std::unique_ptr<KeyBackend>> keys;
  if (session.xwayland) try_add(keys, plan.choice.paste, "paste", "xtest", [] { return make_xtest_key_backend(); });
  if (session.has_global("zwp_virtual_keyboard_manager_v1")) {
    const std::string display = session.wayland_display;
    try_add(keys, plan.choice.paste, "paste", "virtual keyboard",
            [display] { return make_virtual_keyboard_backend(display); });
  }
  // Only a desktop without data-control (GNOME) gets the clipboard through the portal: asking
  // for it widens the permission the user is shown.
  const bool data_control =
      session.has_global("ext_data_control_manager_v1") || session.has_global("zwlr_data_control_manager_v1");
  std::unique_ptr<ClipboardBackend> portal_clipboard;
  if (session.portals.remote_desktop > 0) {
    SecretStore* secrets = env.secrets;
    try_add(keys, plan.choice.paste, "paste", "RemoteDesktop portal", [secrets, data_control, &portal_clipboard] {
      RemoteDesktopOptions options;
      options.load_token = [secrets] {
        std::string token;
        if (secrets && secrets->read(REMOTE_DESKTOP_TOKEN_KEY, token) == SecretStore::Status::Ok) return token;
        return std::string();
      };
      options.save_token = [secrets](const std::string& token) {
        if (secrets && secrets->write(REMOTE_DESKTOP_TOKEN_KEY, token) != SecretStore::Status::Ok) {
          logger(LOG_REC)->warn("RemoteDesktop: restore token not kept (no credential store)");
        }
      };
      if (data_control) return make_remote_desktop_backend(options);
      RemoteDesktopBackends both = make_remote_desktop_backends(options);
      if (both.clipboard) {
        portal_clipboard = std::move(both.clipboard);
      } else {
        logger(LOG_REC)->info("clipboard: portal unavailable: {}", both.no_clipboard);
      }
      return std::move(both.keys);
    });
  }
  // The helper's virtual keyboard is the last resort: it types into whatever has the focus.
  if (inputd && inputd_connect(*inputd) && inputd_has_uinput(*inputd)) {
    try_add(keys, plan.choice.paste, "paste", "key helper", [inputd] { return make_inputd_key_backend(inputd); });
  }
  auto toast = env.toast;
  plan.key_sender = make_chain_key_sender(std::move(keys), focus_probe_for(session), env.extra_terminals, [toast] {
    if (toast) toast("Текст у буфері — встав Ctrl+V");
  });

  // Clipboard: data-control and the portal need no focus; Qt's X11 clipboard through XWayland is
  // the rest.
  std::vector<std::unique_ptr<ClipboardBackend>> clipboards;
  if (data_control) {
    const std::string display = session.wayland_display;
    try_add(clipboards, plan.choice.clipboard, "clipboard", "data-control",
            [display] { return make_data_control_clipboard(display); });
  }
  if (portal_clipboard) {
    plan.choice.clipboard.push_back(portal_clipboard->name());
    clipboards.push_back(std::move(portal_clipboard));
  }
  try_add(clipboards, plan.choice.clipboard, "clipboard", "Qt", [] { return make_qt_clipboard_backend(); });
  install_clipboard_backends(std::move(clipboards), env.primary_selection);

  std::string paste, clipboard;
  for (const auto& name : plan.choice.paste) paste += (paste.empty() ? "" : " → ") + name;
  for (const auto& name : plan.choice.clipboard) clipboard += (clipboard.empty() ? "" : " → ") + name;
  logger(LOG_MAIN)->info("desktop back-ends: paste [{}], clipboard [{}]", paste.empty() ? "none" : paste, clipboard);
  set_current_desktop_choice(plan.choice);
  return plan;
}

}  // namespace dorlix
