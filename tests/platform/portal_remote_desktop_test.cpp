/*
 * Drives the key-sending backend against a scripted RemoteDesktop portal on a private bus and
 * checks which key events arrive and when a session is opened, reused, closed or retried.
 * remote_options() points a backend at that bus and ties its token callbacks to a TokenStore, and
 * notified() reads back the key events the portal logged. Where a session opens in the background,
 * the tests take the saved token as the sign that it has started. Portal and store are declared
 * before the backend, because its callbacks keep a reference to the store.
 */
#include "platform/portals.h"
#include "portal_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>

namespace dorlix {
namespace {

using test::eventually;
using test::PrivatePortal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The credential store's slot for the restore token.
struct TokenStore {
  // Guards both fields: the backend can save a token after prepare() or a timed-out send() has
  // returned, while the test thread is polling.
  std::mutex mutex;
  std::string token;
  // Keeps the whole history in order, where `token` holds just the latest, so a test can tell one
  // save from several.
  std::vector<std::string> saved;

  // Returns a copy made under the lock, so a caller can poll it while the backend is still saving.
  std::vector<std::string> saved_tokens() {
    std::lock_guard lock(mutex);
    return saved;
  }
};

// The lambdas hold `store` by reference, so it must outlive any backend made from these options.
RemoteDesktopOptions remote_options(const PrivatePortal& portal, TokenStore& store) {
  RemoteDesktopOptions options;
  options.bus_address = portal.address();
  options.load_token = [&store] {
    std::lock_guard lock(store.mutex);
    return store.token;
  };
  options.save_token = [&store](const std::string& token) {
    std::lock_guard lock(store.mutex);
    store.token = token;
    store.saved.push_back(token);
  };
  options.call_timeout_ms = 2000;
  options.start_timeout_ms = 3000;
  options.send_wait_ms = 3000;
  return options;
}

using KeyEvents = std::vector<std::pair<int, int>>;  // keysym, state

// The portal's log grows for as long as its process lives, so this gives the events of all chords
// sent so far; a restarted portal begins again from none.
KeyEvents notified(PrivatePortal& portal) {
  KeyEvents out;
  for (const Json& call : portal.calls_of("RemoteDesktop.NotifyKeyboardKeysym"))
    out.emplace_back(call["keysym"].get<int>(), call["state"].get<int>());
  return out;
}

TEST(RemoteDesktopKeys, APortalWithoutRemoteDesktopIsRefused) {
  PrivatePortal portal(Json{{"remote_desktop", 0}});
  TokenStore store;
  // The factory itself has to throw: no chord is sent here, so a backend that found out on its
  // first send() would fail the test.
  try {
    make_remote_desktop_backend(remote_options(portal, store));
    ADD_FAILURE() << "made";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("no RemoteDesktop"));
  }
}

TEST(RemoteDesktopKeys, ChordsArePressedInOrderAndReleasedInReverse) {
  PrivatePortal portal;
  TokenStore store;
  auto keys = make_remote_desktop_backend(remote_options(portal, store));
  EXPECT_EQ(keys->name(), "portal-remotedesktop");

  // State 1 is a press and 0 a release. The lone ctrl chord shows 0xffe3 to be the Ctrl key, which
  // therefore goes down first and comes up last in the longer chords.
  const std::vector<std::pair<KeyChord, KeyEvents>> cases = {
      {KeyChord::ctrl_v, {{0xffe3, 1}, {0x76, 1}, {0x76, 0}, {0xffe3, 0}}},
      {KeyChord::ctrl_shift_v, {{0xffe3, 1}, {0xffe1, 1}, {0x76, 1}, {0x76, 0}, {0xffe1, 0}, {0xffe3, 0}}},
      {KeyChord::enter, {{0xff0d, 1}, {0xff0d, 0}}},
      {KeyChord::ctrl_enter, {{0xffe3, 1}, {0xff0d, 1}, {0xff0d, 0}, {0xffe3, 0}}},
      {KeyChord::ctrl, {{0xffe3, 1}, {0xffe3, 0}}},
  };
  // Marks where the current chord's events begin in the growing log: ctrl_v leaves 4 events, so
  // ctrl_shift_v is compared with events 4 to 9 and enter starts at 10.
  std::size_t seen = 0;
  for (const auto& [chord, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(chord));
    // The log is read straight after this without polling, so a true result must mean that the
    // releases have reached the portal too.
    ASSERT_TRUE(keys->send(chord));
    const KeyEvents all = notified(portal);
    EXPECT_EQ(KeyEvents(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()), expected);
    seen = all.size();
  }

  // One session served them all: keyboard only, persisting, no token yet.
  ASSERT_EQ(portal.calls_of("RemoteDesktop.CreateSession").size(), 1u);
  const Json select = portal.calls_of("RemoteDesktop.SelectDevices").at(0);
  EXPECT_EQ(select["options"]["types"], 1);
  EXPECT_EQ(select["options"]["persist_mode"], 2);
  EXPECT_FALSE(select["options"].contains("restore_token"));
  EXPECT_EQ(portal.calls_of("Registry.Register").at(0)["app_id"], "org.dorlix.Dorlix");
  for (const Json& call : portal.calls_of("RemoteDesktop.NotifyKeyboardKeysym"))
    EXPECT_EQ(call["session"], portal.calls_of("RemoteDesktop.CreateSession")[0]["session"]);
  // Five chords but one saved token, since the session was started once.
  EXPECT_THAT(store.saved_tokens(), ElementsAre("restore-1"));
}

TEST(RemoteDesktopKeys, TheRestoreTokenComesBackOnTheNextSession) {
  PrivatePortal portal;
  TokenStore store;
  // The temporary backend is gone at the end of this statement, so the store is the one way its
  // token can reach the next backend.
  make_remote_desktop_backend(remote_options(portal, store))->send(KeyChord::ctrl_v);
  ASSERT_TRUE(make_remote_desktop_backend(remote_options(portal, store))->send(KeyChord::ctrl_v));
  const auto selects = portal.calls_of("RemoteDesktop.SelectDevices");
  ASSERT_EQ(selects.size(), 2u);
  EXPECT_EQ(selects[1]["options"]["restore_token"], "restore-1");
  // A token is good once: the new one replaces it.
  EXPECT_THAT(store.saved_tokens(), ElementsAre("restore-1", "restore-2"));

  PrivatePortal old_portal(Json{{"remote_desktop", 1}});
  TokenStore old_store;
  // With a token already stored, its absence from the request below must come from the portal's
  // version and not from an empty store.
  old_store.token = "restore-1";
  ASSERT_TRUE(make_remote_desktop_backend(remote_options(old_portal, old_store))->send(KeyChord::enter));
  const Json select = old_portal.calls_of("RemoteDesktop.SelectDevices").at(0);
  EXPECT_FALSE(select["options"].contains("persist_mode")) << "version 1 knows no persistence";
  EXPECT_FALSE(select["options"].contains("restore_token"));
}

struct FailureCase {
  const char* name;
  Json config;
  bool asks_again;  // the next chord opens a new session
};

TEST(RemoteDesktopKeys, ARefusedSessionSendsNothing) {
  // A refusal by the user (response 1) or a grant without the keyboard (devices 2, while the
  // backend asks for 1) is remembered, and the next chord fails without a new dialog. Another
  // response or a D-Bus error counts as passing, so the next chord tries again.
  const std::vector<FailureCase> cases = {
      {"user declined", {{"responses", {{"RemoteDesktop.Start", 1}}}}, false},
      {"keyboard not granted", {{"granted_devices", 2}}, false},
      {"start ended otherwise", {{"responses", {{"RemoteDesktop.Start", 2}}}}, true},
      {"select fails", {{"errors", {{"RemoteDesktop.SelectDevices", "org.freedesktop.portal.Error.Failed"}}}}, true},
      {"keys refused",
       {{"errors", {{"RemoteDesktop.NotifyKeyboardKeysym", "org.freedesktop.portal.Error.NotAllowed"}}}},
       true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    PrivatePortal portal(c.config);
    TokenStore store;
    auto keys = make_remote_desktop_backend(remote_options(portal, store));
    EXPECT_FALSE(keys->send(KeyChord::ctrl_v));
    // The second chord tells the two kinds of failure apart: the session count stays at 1 after a
    // remembered refusal and reaches 2 after a passing one.
    EXPECT_FALSE(keys->send(KeyChord::ctrl_v));
    EXPECT_EQ(portal.calls_of("RemoteDesktop.CreateSession").size(), c.asks_again ? 2u : 1u);
    // When the portal refuses keys, ctrl_v must stop at its first press: no v and no release may
    // follow. In the other cases the list is empty.
    for (const auto& [keysym, state] : notified(portal)) EXPECT_EQ(state, 1) << "only a failed press, never more";
    // Cases with errors are exempt because in "keys refused" the session does start, and may bring
    // a token, before the first key fails.
    EXPECT_TRUE(store.saved_tokens().empty() || c.config.contains("errors"));
  }
}

TEST(RemoteDesktopKeys, AChordThatGaveUpWaitingIsNeverTypedLater) {
  // The user takes 1.5 s over the permission dialog; the paste waits only 0.5 s.
  PrivatePortal portal(Json{{"response_delay_ms", {{"RemoteDesktop.Start", 1500}}}});
  TokenStore store;
  RemoteDesktopOptions options = remote_options(portal, store);
  options.send_wait_ms = 500;
  auto keys = make_remote_desktop_backend(options);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(keys->send(KeyChord::ctrl_v));
  // 1200 ms lies between the 500 ms wait and the 1500 ms answer, so passing shows that send() gave
  // up by itself and did not return with the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1200));
  ASSERT_TRUE(eventually([&] { return !store.saved_tokens().empty(); }));
  // The session is open by now; a chord wrongly left in a queue gets 300 ms to show up before the
  // log is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(notified(portal).empty());
  // The session opened meanwhile serves the next chord at once.
  EXPECT_TRUE(keys->send(KeyChord::enter));
  EXPECT_EQ(portal.calls_of("RemoteDesktop.CreateSession").size(), 1u);
}

TEST(RemoteDesktopKeys, PrepareOpensTheSessionAheadWithoutWaiting) {
  PrivatePortal portal(Json{{"response_delay_ms", {{"RemoteDesktop.Start", 300}}}});
  TokenStore store;
  auto keys = make_remote_desktop_backend(remote_options(portal, store));
  const auto before = std::chrono::steady_clock::now();
  keys->prepare();
  // Far below the 300 ms the portal takes to answer Start, so prepare() can't have waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
  ASSERT_TRUE(eventually([&] { return !store.saved_tokens().empty(); }));
  EXPECT_TRUE(notified(portal).empty());
  const auto paste = std::chrono::steady_clock::now();
  EXPECT_TRUE(keys->send(KeyChord::ctrl_v));
  // A send() that had to open a session would need at least the 300 ms of the delayed Start.
  EXPECT_LT(std::chrono::steady_clock::now() - paste, std::chrono::milliseconds(250)) << "no dialog wait at the paste";
  EXPECT_EQ(portal.calls_of("RemoteDesktop.CreateSession").size(), 1u);
}

TEST(RemoteDesktopKeys, TheSessionClosesWhenIdleAndReopensWithTheToken) {
  PrivatePortal portal;
  TokenStore store;
  RemoteDesktopOptions options = remote_options(portal, store);
  options.idle_close_ms = 300;
  auto keys = make_remote_desktop_backend(options);
  ASSERT_TRUE(keys->send(KeyChord::ctrl_v));
  const std::string first = portal.calls_of("RemoteDesktop.CreateSession").at(0)["session"];
  // No further call is made on the backend, so its own idle timer has to close the session.
  ASSERT_TRUE(eventually([&] { return !portal.calls_of("Session.Close").empty(); }, 3000));
  EXPECT_EQ(portal.calls_of("Session.Close")[0]["session"], first);
  EXPECT_TRUE(portal.sessions().empty());

  ASSERT_TRUE(keys->send(KeyChord::enter));
  EXPECT_EQ(portal.calls_of("RemoteDesktop.CreateSession").size(), 2u);
  EXPECT_EQ(portal.calls_of("RemoteDesktop.SelectDevices").at(1)["options"]["restore_token"], "restore-1");
}

TEST(RemoteDesktopKeys, ASessionThatEndedIsOpenedAgain) {
  for (const bool portal_restarts : {false, true}) {
    SCOPED_TRACE(portal_restarts ? "portal restarted" : "desktop closed the session");
    PrivatePortal portal;
    TokenStore store;
    auto keys = make_remote_desktop_backend(remote_options(portal, store));
    ASSERT_TRUE(keys->send(KeyChord::ctrl_v));
    if (portal_restarts) {
      portal.stop_portal();
      portal.start_portal(Json::object());
    } else {
      portal.close_session(portal.calls_of("RemoteDesktop.CreateSession").at(0)["session"]);
    }
    // Gives the backend time to notice the closed session or the vanished portal before the next
    // chord relies on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(keys->send(KeyChord::ctrl_v));
    // A restarted portal has an empty log and so counts one session and the 4 events of one
    // ctrl_v; otherwise the log holds both rounds, 2 sessions and 8 events.
    EXPECT_EQ(portal.calls_of("RemoteDesktop.CreateSession").size(), portal_restarts ? 1u : 2u);
    EXPECT_EQ(notified(portal).size(), portal_restarts ? 4u : 8u);
  }
}

}  // namespace
}  // namespace dorlix
