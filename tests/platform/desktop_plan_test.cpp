// What start-up chooses on a desktop that has only portals (GNOME 48+): every facility through
// the mock portal of the tests' own, as the program wires it.
#include "platform/clipboard.h"
#include "platform/desktop_backends.h"
#include "platform/portals.h"
#include "portal_fixture.h"
#include "support/fake_secret_store.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <cstdlib>

namespace dorlix {
namespace {

using test::eventually;
using test::MemorySecretStore;
using test::PrivatePortal;

TEST(DesktopPlan, PortalOnlyDesktopGetsKeysPasteAndClipboardFromOneRemoteDesktopSession) {
  PrivatePortal portal;
  // The program's portal connections go to the session bus; here that is the mock's.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str(), 1);
  PortalVersions versions;
  versions.global_shortcuts = 1;
  versions.remote_desktop = 2;
  versions.clipboard = 1;
  const DesktopSession session =
      classify_session({"wayland", "wayland-0", "", "GNOME", "", "", ""}, versions, {}, true);
  MemorySecretStore secrets;
  std::vector<std::string> toasts;
  DesktopEnv env;
  env.secrets = &secrets;
  env.toast = [&toasts](const std::string& text) { toasts.push_back(text); };

  DesktopPlan plan = choose_desktop_backends(session, env);
  EXPECT_EQ(plan.choice.hotkey_candidates, std::vector<std::string>{"portal-globalshortcuts"});
  EXPECT_EQ(plan.choice.paste, std::vector<std::string>{"portal-remotedesktop"});
  EXPECT_EQ(plan.choice.clipboard, (std::vector<std::string>{"portal-clipboard", "x11-clipboard"}));
  EXPECT_EQ(current_desktop_choice().paste, plan.choice.paste) << "the settings row reads the same choice";

  // The dictation's text: on the clipboard through the portal, then pasted with Ctrl+V.
  plan.key_sender->prepare();
  ASSERT_TRUE(set_clipboard_text("Привіт, світ ✓"));
  plan.key_sender->send_ctrl_v();
  EXPECT_TRUE(toasts.empty()) << toasts.front();
  ASSERT_EQ(portal.calls_of("RemoteDesktop.CreateSession").size(), 1u) << "one session, one permission";
  const std::string handle = portal.calls_of("RemoteDesktop.CreateSession").at(0)["session"].get<std::string>();
  const uint serial = portal.transfer(handle, "text/plain;charset=utf-8");
  Json report;
  eventually(
      [&] {
        report = portal.transferred(serial);
        return !report["done"].is_null() && report["eof"].get<bool>();
      },
      8000);
  EXPECT_EQ(QByteArray::fromHex(QByteArray::fromStdString(report["data"].get<std::string>())).toStdString(),
            "Привіт, світ ✓");
  EXPECT_EQ(portal.calls_of("RemoteDesktop.NotifyKeyboardKeysym").size(), 4u);
  std::string token;
  EXPECT_EQ(secrets.read("remote_desktop_restore_token", token), SecretStore::Status::Ok);
  EXPECT_FALSE(token.empty()) << "the permission is remembered for the next start";

  // Hotkeys: the chain starts the shortcut portal.
  auto listener = make_chain_key_listener(plan.hotkeys, [](const ListenerKey&, KeyAction) {}, {});
  listener->set_bindings({{"dictate", {"f8"}}, {"cancel", {"esc"}}});
  listener->start();
  EXPECT_EQ(listener->backend_name(), "portal-globalshortcuts");
  EXPECT_EQ(portal.calls_of("GlobalShortcuts.BindShortcuts").size(), 1u);
  listener->stop();
  install_clipboard_backends({});
}

}  // namespace
}  // namespace dorlix
