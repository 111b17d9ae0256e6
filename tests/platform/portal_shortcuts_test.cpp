/*
 * Checks how hotkeys are translated into portal triggers, how the GlobalShortcuts listener behaves
 * from start to loss, and what the portal probe and app registration report. The listener tests
 * run it against a scripted portal on a private bus: started_listener() sets the bindings and
 * starts it, session_of() finds the session path the portal gave out, and signals sent on that
 * path come back as key events in a KeyRecorder. The main shortcuts live in one session and cancel
 * in a second that exists during a recording. Much of the listener's work happens in the
 * background, so checks poll or sleep where a call returns before its effect.
 */
#include "platform/portals.h"
#include "portal_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace dorlix {
namespace {

using test::eventually;
using test::KeyRecorder;
using test::PrivatePortal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The keys are a set, so the order in which a user wrote them is lost before translation; an empty
// `trigger` means the portal can't express the combination.
struct TriggerCase {
  std::set<std::string> keys;
  std::optional<std::string> trigger;
};

TEST(PortalTrigger, DorlixKeyNamesBecomeShortcutSpecTriggers) {
  // A trigger needs exactly one ordinary key, with modifiers in front in a fixed order and without
  // their side: "right ctrl" becomes CTRL. Modifiers alone, two ordinary keys, an unsupported key
  // such as f13 and an empty set give nothing. A letter outside ASCII is written by its code
  // point, so д (U+0434) becomes U0434.
  const std::vector<TriggerCase> cases = {
      {{"f8"}, "F8"},
      {{"f12"}, "F12"},
      {{"ctrl", "shift", "d"}, "CTRL+SHIFT+d"},
      {{"shift", "ctrl", "d"}, "CTRL+SHIFT+d"},
      {{"left windows", "a"}, "LOGO+a"},
      {{"right alt", "f9"}, "ALT+F9"},
      {{"right ctrl", "left shift", "space"}, "CTRL+SHIFT+space"},
      {{"esc"}, "Escape"},
      {{"enter"}, "Return"},
      {{"page up"}, "Page_Up"},
      {{"print screen"}, "Print"},
      {{"caps lock"}, "Caps_Lock"},
      {{"ctrl", "-"}, "CTRL+minus"},
      {{"alt", "1"}, "ALT+1"},
      {{"ctrl", "д"}, "CTRL+U0434"},
      {{"right ctrl"}, std::nullopt},
      {{"right alt"}, std::nullopt},
      {{"left shift"}, std::nullopt},
      {{"ctrl", "shift"}, std::nullopt},
      {{"a", "b"}, std::nullopt},
      {{"f13"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const TriggerCase& c : cases) {
    std::string keys;
    // Joined just for the failure message, so that a mismatch names its combination.
    for (const auto& key : c.keys) keys += key + ";";
    EXPECT_EQ(portal_trigger(c.keys), c.trigger) << keys;
  }
}

TEST(PortalTrigger, UnexpressibleBindingNamesAFreeNearbyKey) {
  // Of the four, toggle alone can be expressed; its F8 is what the suggestions for the others have
  // to avoid.
  const HotkeyBindings bindings = {
      {"dictate", {"right ctrl"}}, {"toggle", {"f8"}}, {"meeting", {"ctrl", "shift"}}, {"cancel", {"a", "ctrl", "b"}}};
  const UnexpressibleBinding dictate = unexpressible_binding(bindings[0], bindings);
  EXPECT_EQ(dictate.binding, "dictate");
  EXPECT_EQ(dictate.keys, "right ctrl");
  EXPECT_EQ(dictate.nearest, "F9") << "F8 is toggle's";
  EXPECT_THAT(dictate.message, HasSubstr("right ctrl"));
  EXPECT_THAT(dictate.message, HasSubstr("F9"));
  // The same F9 as for dictate: a suggestion steps around keys that are bound, not around
  // suggestions made for other bindings.
  EXPECT_EQ(unexpressible_binding(bindings[2], bindings).nearest, "F9");
  EXPECT_EQ(unexpressible_binding(bindings[3], bindings).nearest, "CTRL+a") << "modifiers kept with the first key";
  // With no other binding holding F8, the search ends there.
  EXPECT_EQ(unexpressible_binding({"dictate", {"right ctrl"}}, {{"dictate", {"right ctrl"}}}).nearest, "F8");
}

// Each of these has a valid trigger, so a listener using them reports nothing as unexpressible;
// cancel is held back until a recording.
const HotkeyBindings BINDINGS = {
    {"dictate", {"f8"}}, {"toggle", {"ctrl", "shift", "d"}}, {"meeting", {"left windows", "m"}}, {"cancel", {"esc"}}};

// One limit serves both single calls and the bind, so a test of a silent portal can shorten both
// at once.
PortalKeyOptions options_for(const PrivatePortal& portal, int timeout_ms = 3000) {
  PortalKeyOptions options;
  options.bus_address = portal.address();
  options.call_timeout_ms = timeout_ms;
  options.bind_timeout_ms = timeout_ms;
  return options;
}

// The callbacks point into `keys`, which must outlive the listener, so tests declare the recorder
// first. start() throws on refusal, so a listener returned from here has bound its shortcuts.
std::unique_ptr<PortalKeyListener> started_listener(PrivatePortal& portal, KeyRecorder& keys,
                                                    const HotkeyBindings& bindings = BINDINGS) {
  auto listener = make_portal_key_listener(options_for(portal), keys.callback(), keys.lost_callback());
  listener->set_bindings(bindings);
  listener->start();
  return listener;
}

// The session of the n-th CreateSession, as the portal made it.
std::string session_of(PrivatePortal& portal, std::size_t n = 0) {
  const auto created = portal.calls_of("GlobalShortcuts.CreateSession");
  // Gives an empty string when fewer sessions were created, so a comparison fails instead of
  // reading past the end.
  return created.size() > n ? created[n]["session"].get<std::string>() : std::string();
}

struct PortalMode {
  const char* name;
  Json config;
};

TEST(PortalKeyListener, StartRegistersCreatesOneSessionAndBindsAllButCancel) {
  // A portal that answers before its reply, and one older than predictable request paths,
  // must both be followed.
  const std::vector<PortalMode> modes = {{"plain", Json::object()},
                                         {"response first", {{"response_first", true}}},
                                         {"made-up request paths", {{"ignore_handle_token", true}}}};
  for (const PortalMode& mode : modes) {
    SCOPED_TRACE(mode.name);
    PrivatePortal portal(mode.config);
    KeyRecorder keys;
    std::unique_ptr<PortalKeyListener> listener;
    ASSERT_NO_THROW(listener = started_listener(portal, keys));
    EXPECT_TRUE(listener->running());
    EXPECT_EQ(listener->backend_name(), "portal-globalshortcuts");
    EXPECT_TRUE(listener->unexpressible().empty());

    // One snapshot serves the checks on order below, so a later call can't shift the indexes.
    const Json calls = portal.calls();
    std::vector<std::string> names;
    for (const Json& call : calls) {
      // Version reads are left out, because how many there are and where they fall is not what is
      // being tested.
      if (call["call"] != "Properties.Get") names.push_back(call["call"]);
    }
    EXPECT_THAT(names,
                ElementsAre("Registry.Register", "GlobalShortcuts.CreateSession", "GlobalShortcuts.BindShortcuts"));
    // `calls` still contains the property reads, so index 0 also demands that the registration
    // comes before them.
    EXPECT_EQ(calls[0]["app_id"], "org.dorlix.Dorlix");
    const Json bind = portal.calls_of("GlobalShortcuts.BindShortcuts").at(0);
    EXPECT_EQ(bind["session"], session_of(portal));
    // JSON arrays compare in order, so the shortcuts must keep the order of the bindings. Cancel
    // is missing because no recording is running.
    const Json expected = Json::parse(R"json([
      ["dictate", {"description": "Диктування (затисни і говори)", "preferred_trigger": "F8"}],
      ["toggle", {"description": "Диктування без утримання", "preferred_trigger": "CTRL+SHIFT+d"}],
      ["meeting", {"description": "Зустріч: старт/стоп", "preferred_trigger": "LOGO+m"}]])json");
    EXPECT_EQ(bind["shortcuts"], expected);
    const std::string token = portal.calls_of("GlobalShortcuts.CreateSession")[0]["options"]["session_handle_token"];
    // The session path ends in the token the listener chose, even in the mode where the portal
    // ignores tokens for request paths.
    EXPECT_THAT(session_of(portal), ::testing::EndsWith("/" + token));
  }
}

TEST(PortalKeyListener, ActivatedAndDeactivatedPressAndReleaseTheBindingsKeys) {
  PrivatePortal portal;
  KeyRecorder keys;
  auto listener = started_listener(portal, keys);
  const std::string session = session_of(portal);

  // Expected result: toggle presses ctrl, shift, d and releases them in reverse, 6 events, and
  // dictate adds 2 for f8, which makes 8. An ignored signal that still produced an event would
  // break this sequence.
  portal.activated(session, "toggle", 1000);
  portal.activated(session, "toggle", 1010);            // again without Deactivated: no second press
  portal.activated(session, "no-such-shortcut", 1020);  // unknown: ignored
  portal.activated(session + "x", "dictate", 1030);     // another session's: ignored
  portal.deactivated(session, "dictate", 1040);         // never pressed: ignored
  portal.deactivated(session, "toggle", 1200);
  portal.activated(session, "dictate", 1300);
  portal.deactivated(session, "dictate", 1400);

  EXPECT_THAT(keys.wait_events(8),
              ElementsAre("down ctrl", "down shift", "down d", "up d", "up shift", "up ctrl", "down f8", "up f8"));
  // wait_events() returns as soon as the eighth event is in, so this pause lets a surplus one
  // arrive before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(keys.events().size(), 8u);
}

// `reason` is a part of the exception's text, enough to show that the failure was reported for the
// right cause.
struct RefusalCase {
  const char* name;
  Json config;
  const char* reason;
};

TEST(PortalKeyListener, StartThrowsWhenThePortalRefusesOrStaysSilent) {
  const std::vector<RefusalCase> cases = {
      {"session cancelled", {{"responses", {{"GlobalShortcuts.CreateSession", 1}}}}, "cancelled"},
      {"bind cancelled", {{"responses", {{"GlobalShortcuts.BindShortcuts", 1}}}}, "cancelled"},
      {"bind ended otherwise", {{"responses", {{"GlobalShortcuts.BindShortcuts", 2}}}}, "response 2"},
      {"bind never answered", {{"silent", {"GlobalShortcuts.BindShortcuts"}}}, "no answer"},
      {"method fails",
       {{"errors", {{"GlobalShortcuts.CreateSession", "org.freedesktop.portal.Error.Failed"}}}},
       "Error.Failed"},
      {"no GlobalShortcuts", {{"global_shortcuts", 0}}, "no GlobalShortcuts"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    PrivatePortal portal(c.config);
    KeyRecorder keys;
    // Limits of 1 s keep the case that is never answered short enough for the 4 s check below.
    auto listener = make_portal_key_listener(options_for(portal, 1000), keys.callback(), keys.lost_callback());
    listener->set_bindings(BINDINGS);
    const auto before = std::chrono::steady_clock::now();
    try {
      listener->start();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
    EXPECT_FALSE(listener->running());
    // A session the portal made for a refused bind is closed, not left to the disconnect.
    for (const Json& created : portal.calls_of("GlobalShortcuts.CreateSession")) {
      // A CreateSession that was cancelled or failed may have produced no session, and then there
      // is nothing to close.
      if (!created.contains("session")) continue;
      bool closed = false;
      // The log is read without polling, so the listener must have sent Close before start()
      // threw.
      for (const Json& close : portal.calls_of("Session.Close"))
        closed = closed || close["session"] == created["session"];
      EXPECT_TRUE(closed) << created;
    }
  }
}

TEST(PortalKeyListener, StartsWithoutOrWithAnUnwillingRegistry) {
  // The registration is a courtesy to the portal: neither a missing registry nor one that returns
  // an error may keep the shortcuts from working.
  const std::vector<PortalMode> modes = {
      {"no registry", {{"registry", false}}},
      {"registry fails", {{"errors", {{"Registry.Register", "org.freedesktop.portal.Error.Failed"}}}}}};
  for (const PortalMode& mode : modes) {
    SCOPED_TRACE(mode.name);
    PrivatePortal portal(mode.config);
    KeyRecorder keys;
    auto listener = started_listener(portal, keys);
    EXPECT_TRUE(listener->running());
  }
}

TEST(PortalKeyListener, CancelIsBoundInASecondSessionOnlyWhileRecording) {
  PrivatePortal portal;
  KeyRecorder keys;
  auto listener = started_listener(portal, keys);

  const auto before = std::chrono::steady_clock::now();
  listener->set_recording(true);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50)) << "set_recording never waits";
  // Two binds in total: the main shortcuts at start and cancel now, done in the background after
  // set_recording() returned.
  ASSERT_TRUE(eventually([&] { return portal.calls_of("GlobalShortcuts.BindShortcuts").size() == 2; }));
  const Json bind = portal.calls_of("GlobalShortcuts.BindShortcuts")[1];
  const std::string cancel_session = session_of(portal, 1);
  EXPECT_NE(cancel_session, session_of(portal, 0));
  EXPECT_EQ(bind["session"], cancel_session);
  EXPECT_EQ(bind["shortcuts"],
            Json::parse(R"([["cancel", {"description": "Скасувати запис", "preferred_trigger": "Escape"}]])"));

  // Wait until the session is bound on our side too: a key before that is not ours yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Routing goes by session as well as by id, so this one must produce no event and the two
  // expected below come from the next two signals.
  portal.activated(session_of(portal, 0), "cancel", 10);  // cancel belongs to the second session only
  portal.activated(cancel_session, "cancel", 20);
  portal.deactivated(cancel_session, "cancel", 30);
  EXPECT_THAT(keys.wait_events(2), ElementsAre("down esc", "up esc"));

  listener->set_recording(false);
  ASSERT_TRUE(eventually([&] { return !portal.calls_of("Session.Close").empty(); }));
  EXPECT_EQ(portal.calls_of("Session.Close")[0]["session"], cancel_session);
  // The main session has to survive, and the listener must not take the closing of its own cancel
  // session for a loss.
  EXPECT_EQ(portal.sessions().size(), 1u);
  EXPECT_TRUE(listener->running());

  // A recording that ends before the portal has bound Esc still leaves no session behind.
  listener->set_recording(true);
  listener->set_recording(false);
  // The session count alone could be 1 simply because the new session doesn't exist yet. Waiting
  // for the third bind (main, first cancel, this cancel) makes sure it was created before it is
  // counted as gone.
  EXPECT_TRUE(eventually([&] {
    return portal.calls_of("GlobalShortcuts.BindShortcuts").size() == 3 && portal.sessions().size() == 1;
  })) << portal.sessions();
}

TEST(PortalKeyListener, RecordingBeforeStartBindsCancelOnStart) {
  PrivatePortal portal;
  KeyRecorder keys;
  auto listener = make_portal_key_listener(options_for(portal), keys.callback(), keys.lost_callback());
  listener->set_bindings(BINDINGS);
  // There is no connection to bind on yet, so the listener has to remember the state and act on it
  // in start().
  listener->set_recording(true);
  listener->start();
  // Polled, since start() may return before the second session, the one for cancel, is bound.
  EXPECT_TRUE(eventually([&] { return portal.calls_of("GlobalShortcuts.BindShortcuts").size() == 2; }));
}

TEST(PortalKeyListener, AVanishedSessionOrPortalEndsTheListener) {
  for (const bool portal_dies : {false, true}) {
    SCOPED_TRACE(portal_dies ? "portal left the bus" : "session closed");
    PrivatePortal portal;
    KeyRecorder keys;
    auto listener = started_listener(portal, keys);
    // Leaves dictate held down, with no Deactivated to follow, so that the loss happens in the
    // middle of a press.
    portal.activated(session_of(portal), "dictate", 5);
    ASSERT_THAT(keys.wait_events(1), ElementsAre("down f8"));
    if (portal_dies) {
      portal.stop_portal();
    } else {
      portal.close_session(session_of(portal));
    }
    const auto lost = keys.wait_lost();
    // One loss gives one report, whichever way the session went.
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_THAT(lost[0], HasSubstr(portal_dies ? "left the session bus" : "closed the shortcut session"));
    // These checks follow the report without polling, so the listener must have stopped and let go
    // of f8 before it calls the lost callback.
    EXPECT_FALSE(listener->running());
    EXPECT_THAT(keys.events(), ElementsAre("down f8", "up f8")) << "a held key is released";
  }
}

TEST(PortalKeyListener, StopFromTheLostCallbackDoesNotHang) {
  PrivatePortal portal;
  // Declared ahead of its creation because the lost callback captures it by reference; the
  // callback is first used after start(), when the pointer is set.
  std::unique_ptr<PortalKeyListener> listener;
  std::promise<void> stopped;
  listener = make_portal_key_listener(
      options_for(portal), [](const ListenerKey&, KeyAction) {},
      [&](const std::string&) {
        // stop() is called from inside the listener's own callback, so it would hang if it waited
        // for that callback to finish.
        listener->stop();
        // Reached when stop() has returned, which is what the 5 s wait below checks. A second call
        // would throw, so the callback has to come once.
        stopped.set_value();
      });
  listener->set_bindings(BINDINGS);
  listener->start();
  portal.close_session(session_of(portal));
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(listener->running());
}

TEST(PortalKeyListener, UnexpressibleBindingsAreLeftOutAndNamed) {
  PrivatePortal portal;
  KeyRecorder keys;
  // right ctrl has no trigger and cancel waits for a recording, so toggle is the one shortcut left
  // to bind. It holds F9, which leaves F8 free to suggest.
  const HotkeyBindings bindings = {{"dictate", {"right ctrl"}}, {"toggle", {"f9"}}, {"cancel", {"esc"}}};
  auto listener = started_listener(portal, keys, bindings);
  const auto left_out = listener->unexpressible();
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].binding, "dictate");
  EXPECT_EQ(left_out[0].nearest, "F8");
  const Json bind = portal.calls_of("GlobalShortcuts.BindShortcuts").at(0);
  ASSERT_EQ(bind["shortcuts"].size(), 1u);
  EXPECT_EQ(bind["shortcuts"][0][0], "toggle");

  PrivatePortal second;
  auto nothing = make_portal_key_listener(options_for(second), keys.callback(), keys.lost_callback());
  // With dictate impossible and cancel not bound at start, no shortcut remains, so start() must
  // refuse before it asks the portal for a session.
  nothing->set_bindings({{"dictate", {"right alt"}}, {"cancel", {"esc"}}});
  EXPECT_THROW(nothing->start(), std::runtime_error);
  // The list is filled even though start() threw, so a caller can still tell the user which
  // binding was at fault.
  EXPECT_EQ(nothing->unexpressible().size(), 1u);
  EXPECT_TRUE(second.calls_of("GlobalShortcuts.CreateSession").empty());
}

TEST(PortalProbe, ReadsTheVersionsTheDesktopOffers) {
  struct ProbeCase {
    const char* name;
    Json config;
    PortalVersions expected;
  };
  // Version 0 stands for an interface that isn't offered. Settings a case leaves out keep the
  // mock's defaults, here remote_desktop 2 and clipboard 1 in the second case.
  const std::vector<ProbeCase> cases = {
      {"everything",
       {{"global_shortcuts", 1}, {"remote_desktop", 2}, {"clipboard", 1}, {"registry", true}},
       {1, 2, 1, true}},
      {"GNOME without shortcuts", {{"global_shortcuts", 0}, {"registry", false}}, {0, 2, 1, false}},
      {"nothing",
       {{"global_shortcuts", 0}, {"remote_desktop", 0}, {"clipboard", 0}, {"registry", false}},
       {0, 0, 0, false}},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PrivatePortal portal(c.config);
    const PortalVersions found = probe_portals_on(portal.address(), 1000);
    EXPECT_EQ(found.global_shortcuts, c.expected.global_shortcuts);
    EXPECT_EQ(found.remote_desktop, c.expected.remote_desktop);
    EXPECT_EQ(found.clipboard, c.expected.clipboard);
    EXPECT_EQ(found.host_registry, c.expected.host_registry);
  }
}

TEST(PortalProbe, NoPortalOrNoBusIsNothingOfferedAndQuick) {
  // The bus runs but nobody owns the portal's name on it, unlike the unreachable address further
  // down, where connecting already fails.
  PrivatePortal bus_only(Json::object(), false);
  const auto before = std::chrono::steady_clock::now();
  const PortalVersions none = probe_portals_on(bus_only.address(), 1000);
  EXPECT_EQ(none.global_shortcuts + none.remote_desktop + none.clipboard, 0u);
  EXPECT_FALSE(none.host_registry);
  const PortalVersions unreachable = probe_portals_on("unix:path=/nonexistent/bus", 1000);
  EXPECT_EQ(unreachable.global_shortcuts + unreachable.remote_desktop + unreachable.clipboard, 0u);
  // Covers both probes together, each allowed 1000 ms, and both report zeros instead of throwing.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

TEST(PortalRegistry, RegistersOnceAndTellsTheOutcomes) {
  PrivatePortal portal;
  EXPECT_EQ(register_portal_app_id(PORTAL_APP_ID, portal.address()), RegisterResult::registered);
  // Repeating the registration is not an error: it gives a result of its own and the process
  // carries on.
  EXPECT_EQ(register_portal_app_id(PORTAL_APP_ID, portal.address()), RegisterResult::already_registered);
  EXPECT_EQ(portal.calls_of("Registry.Register").at(0)["app_id"], "org.dorlix.Dorlix");
  PrivatePortal without(Json{{"registry", false}});
  // The same process has registered on the first bus already, so an outcome remembered regardless
  // of the address would be wrong here.
  EXPECT_EQ(register_portal_app_id(PORTAL_APP_ID, without.address()), RegisterResult::not_offered);
}

}  // namespace
}  // namespace dorlix
