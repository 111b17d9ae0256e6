/*
 * Runs the portal back-ends for keys and clipboard against a test portal on its own bus address,
 * which records the calls it gets. A test offers text with set_text, then has portal.transfer ask
 * for it as a pasting program would, and reads from the transfer's report which bytes came and
 * whether the client answered. Keys and clipboard share one session, so many checks count
 * CreateSession calls or compare session handles. The later tests cover refusals, readers that
 * stall or quit, and how long an offer keeps the session open.
 */
#include "platform/portals.h"
#include "portal_fixture.h"

#include <QByteArray>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace dorlix {
namespace {

using test::eventually;
using test::PrivatePortal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string GREETING = "Привіт, світ ✓";

// The address keeps the calls away from the desktop's real portal. The limits of a few seconds let
// a lost reply fail the test instead of hanging it.
RemoteDesktopOptions clipboard_options(const PrivatePortal& portal) {
  RemoteDesktopOptions options;
  options.bus_address = portal.address();
  options.call_timeout_ms = 2000;
  options.start_timeout_ms = 3000;
  options.send_wait_ms = 3000;
  options.transfer_timeout_ms = 3000;
  return options;
}

// Call it only after a set_text or send has opened a session: at(0) throws when no CreateSession
// was recorded.
std::string first_session(PrivatePortal& portal) {
  return portal.calls_of("RemoteDesktop.CreateSession").at(0)["session"].get<std::string>();
}

// The transfer's report once the client has answered it (SelectionWriteDone) and, when it wrote,
// closed its end.
Json finished_transfer(PrivatePortal& portal, uint serial, bool reading = true) {
  Json report;
  eventually(
      [&] {
        report = portal.transferred(serial);
        // A refused transfer writes nothing, so its answer alone completes it. Passing reading as
        // false skips the wait for end of file, which a reader that does not read would never see.
        return !report["done"].is_null() && (!reading || !report["written"].get<bool>() || report["eof"].get<bool>());
      },
      8000);
  // On a timeout this is the last report seen, whose "done" may still be null, so callers check
  // that before they read it as a bool.
  return report;
}

// The report carries the bytes as hex, so any data survives the JSON: "41420a" becomes "AB" and a
// newline.
std::string bytes_of(const Json& report) {
  return QByteArray::fromHex(QByteArray::fromStdString(report["data"].get<std::string>())).toStdString();
}

// The calls of the RemoteDesktop and Clipboard interfaces, in order.
std::vector<std::string> session_calls(PrivatePortal& portal) {
  std::vector<std::string> out;
  for (const Json& call : portal.calls()) {
    const std::string name = call["call"];
    // rfind with position 0 can match only at the start, which makes it a prefix test. Calls of
    // other interfaces, such as Session.Close, are left out.
    if (name.rfind("RemoteDesktop.", 0) == 0 || name.rfind("Clipboard.", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(PortalClipboard, KeysAndClipboardShareOneSessionThatAsksForTheClipboardBeforeStart) {
  PrivatePortal portal;
  RemoteDesktopBackends backends = make_remote_desktop_backends(clipboard_options(portal));
  ASSERT_TRUE(backends.keys);
  ASSERT_TRUE(backends.clipboard) << backends.no_clipboard;
  EXPECT_EQ(backends.clipboard->name(), "portal-clipboard");

  ASSERT_TRUE(backends.clipboard->set_text(GREETING, true));
  ASSERT_TRUE(backends.keys->send(KeyChord::ctrl_v));
  // The portal settles clipboard access when the session starts, so RequestClipboard has to come
  // before Start. The four key calls are a press and a release for each of Ctrl and V.
  EXPECT_THAT(session_calls(portal),
              ElementsAre("RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices", "Clipboard.RequestClipboard",
                          "RemoteDesktop.Start", "Clipboard.SetSelection", "RemoteDesktop.NotifyKeyboardKeysym",
                          "RemoteDesktop.NotifyKeyboardKeysym", "RemoteDesktop.NotifyKeyboardKeysym",
                          "RemoteDesktop.NotifyKeyboardKeysym"));
  const Json offer = portal.calls_of("Clipboard.SetSelection").at(0);
  EXPECT_EQ(offer["session"], first_session(portal));
  // One text goes out under five names, so programs that ask by MIME type and those that use the
  // old X11 names both find it. The order is checked too.
  EXPECT_EQ(offer["options"]["mime_types"],
            Json::array({"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"}));
  EXPECT_EQ(portal.calls_of("RemoteDesktop.NotifyKeyboardKeysym").at(0)["session"], first_session(portal));
}

TEST(PortalClipboard, APasteGetsExactlyTheTextOfferedLast) {
  PrivatePortal portal;
  RemoteDesktopBackends backends = make_remote_desktop_backends(clipboard_options(portal));
  ASSERT_TRUE(backends.clipboard);
  // Each round adds 27 bytes, 26 of UTF-8 greeting and a newline, so the loop ends after 3704
  // rounds with 100008 bytes.
  std::string large;
  while (large.size() < 100000) large += GREETING + "\n";

  struct PasteCase {
    const char* name;
    std::string text;
    std::string mime_type;
    bool served;
  };
  // In order, on one back-end: every set_text replaces what the one before offered.
  const std::vector<PasteCase> cases = {
      {"utf-8 text", GREETING, "text/plain;charset=utf-8", true},
      {"the X11 name of it", GREETING, "UTF8_STRING", true},
      {"a second text replaces the first", "Друге", "text/plain", true},
      {"many times the pipe's size", large, "text/plain;charset=utf-8", true},
      {"a kind of data not offered", "x", "image/png", false},
  };
  for (const PasteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backends.clipboard->set_text(c.text, false));
    const Json report = finished_transfer(portal, portal.transfer(first_session(portal), c.mime_type));
    ASSERT_FALSE(report["done"].is_null()) << "no SelectionWriteDone";
    // A request for a type that was not offered must be answered as well, with false and without a
    // write.
    EXPECT_EQ(report["done"].get<bool>(), c.served);
    if (c.served) {
      EXPECT_TRUE(report["eof"].get<bool>()) << "the descriptor was not closed";
      EXPECT_EQ(bytes_of(report), c.text);
    } else {
      EXPECT_FALSE(report["written"].get<bool>());
    }
  }
  EXPECT_EQ(portal.calls_of("RemoteDesktop.CreateSession").size(), 1u);
}

TEST(PortalClipboard, AClipboardTheDesktopDidNotGrantTakesNoText) {
  struct RefusedCase {
    const char* name;
    Json config;
    bool keys_work;
  };
  // In the first three cases the session still starts, so only the clipboard is lost. Response 1
  // to Start means the user declined, which takes the keys away too, since they use the same
  // session.
  const std::vector<RefusedCase> cases = {
      {"clipboard not enabled", {{"clipboard_enabled", false}}, true},
      {"request refused", {{"errors", {{"Clipboard.RequestClipboard", "org.freedesktop.portal.Error.Failed"}}}}, true},
      {"offer refused", {{"errors", {{"Clipboard.SetSelection", "org.freedesktop.portal.Error.Failed"}}}}, true},
      {"session declined", {{"responses", {{"RemoteDesktop.Start", 1}}}}, false},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    PrivatePortal portal(c.config);
    RemoteDesktopBackends backends = make_remote_desktop_backends(clipboard_options(portal));
    // The back-end exists even here, because a refusal shows only once the session is being set
    // up; set_text then reports it by returning false.
    ASSERT_TRUE(backends.clipboard);
    EXPECT_FALSE(backends.clipboard->set_text(GREETING, false));
    EXPECT_EQ(backends.keys->send(KeyChord::ctrl_v), c.keys_work);
    EXPECT_FALSE(backends.clipboard->set_text(GREETING, false)) << "a second try changes nothing";
    // Three attempts, yet one session: a refusal is remembered, so the user is not asked again for
    // each text or key.
    EXPECT_EQ(portal.calls_of("RemoteDesktop.CreateSession").size(), 1u);
  }
}

TEST(PortalClipboard, KeysAloneNeverAskForTheClipboard) {
  // A portal without the Clipboard interface: no clipboard back-end, and the keys as before.
  PrivatePortal without(Json{{"clipboard", 0}});
  RemoteDesktopBackends backends = make_remote_desktop_backends(clipboard_options(without));
  EXPECT_FALSE(backends.clipboard);
  EXPECT_THAT(backends.no_clipboard, HasSubstr("no Clipboard"));
  ASSERT_TRUE(backends.keys);
  EXPECT_TRUE(backends.keys->send(KeyChord::enter));

  // The key back-end on its own does not make the desktop ask about the clipboard.
  PrivatePortal with;
  EXPECT_TRUE(make_remote_desktop_backend(clipboard_options(with))->send(KeyChord::enter));
  EXPECT_TRUE(with.calls_of("Clipboard.RequestClipboard").empty());
  // Enter is one key, so it makes two calls, a press and a release.
  EXPECT_EQ(with.calls_of("RemoteDesktop.NotifyKeyboardKeysym").size(), 2u);
}

TEST(PortalClipboard, APasteThatGoesWrongHoldsUpNothingElse) {
  struct BadReader {
    const char* name;
    bool quits;  // closes its end at once, which raises SIGPIPE at the next write; else never reads
  };
  for (const BadReader& c : {BadReader{"never reads", false}, BadReader{"quits halfway", true}}) {
    SCOPED_TRACE(c.name);
    PrivatePortal portal;
    RemoteDesktopOptions options = clipboard_options(portal);
    // Long enough that the stuck transfer is still pending while the next text is offered and
    // pasted.
    options.transfer_timeout_ms = 4000;
    RemoteDesktopBackends backends = make_remote_desktop_backends(options);
    // Far more than the pipe holds, so the write must wait for the reader.
    ASSERT_TRUE(backends.clipboard->set_text(std::string(200000, 'a'), false));
    const std::string session = first_session(portal);
    const uint stuck = portal.transfer(session, "text/plain", false);
    // "written" turns true while the data is still stuck in the pipe, so from here on the client
    // is in the middle of its write, and a hang-up hits it there.
    ASSERT_TRUE(eventually([&] { return portal.transferred(stuck)["written"].get<bool>(); }));
    if (c.quits) portal.hang_up(stuck);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(backends.clipboard->set_text(GREETING, false));
    EXPECT_TRUE(backends.keys->send(KeyChord::ctrl_v));
    // Had set_text or send waited for the stuck transfer to time out, this would take close to
    // 4000 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
    EXPECT_EQ(bytes_of(finished_transfer(portal, portal.transfer(session, "text/plain;charset=utf-8"))), GREETING);

    // The abandoned transfer must still be reported, as failed. Passing false skips the wait for
    // an end of file that this reader never reaches.
    const Json failed = finished_transfer(portal, stuck, false);
    ASSERT_FALSE(failed["done"].is_null());
    EXPECT_FALSE(failed["done"].get<bool>());
    // A reader that never reads is given up only by the 4000 ms timeout, so a failure before 2000
    // ms would mean the limit was not kept. One that quits may fail at once and has no lower
    // bound.
    if (!c.quits) EXPECT_GT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
  }
}

TEST(PortalClipboard, AnOfferKeepsTheSessionOpenUntilAnotherProgramTakesTheClipboard) {
  PrivatePortal portal;
  RemoteDesktopOptions options = clipboard_options(portal);
  options.idle_close_ms = 300;
  RemoteDesktopBackends backends = make_remote_desktop_backends(options);
  ASSERT_TRUE(backends.clipboard->set_text(GREETING, false));
  ASSERT_TRUE(backends.keys->send(KeyChord::ctrl_v));
  const std::string session = first_session(portal);

  // The paste came, and our own ownership was confirmed: the offer stays.
  portal.owner_changed(session, true);
  // More than three idle periods of 300 ms, so a session that ignored its standing offer would
  // have closed by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(portal.calls_of("Session.Close").empty());
  EXPECT_EQ(bytes_of(finished_transfer(portal, portal.transfer(session, "text/plain"))), GREETING);

  // Another owner makes the offer worthless, so nothing holds the session any longer and the idle
  // close may go ahead.
  portal.owner_changed(session, false);
  ASSERT_TRUE(eventually([&] { return !portal.calls_of("Session.Close").empty(); }, 3000));
  EXPECT_EQ(portal.calls_of("Session.Close")[0]["session"], session);

  // The next text opens a new session.
  ASSERT_TRUE(backends.clipboard->set_text("Друге", false));
  EXPECT_EQ(portal.calls_of("RemoteDesktop.CreateSession").size(), 2u);
}

}  // namespace
}  // namespace dorlix
