/*
 * Checks how Sway and Hyprland replies are read, with attention to malformed and missing ones. The
 * Sway connection tests use a socket pair: a thread plays the compositor, waits for the request
 * and sends prepared bytes, while the test thread makes the call under a timeout. The remaining
 * tests hand reply text straight to the parsers. Broken framing or a broken command reply must
 * raise IpcError, whereas a focus query that finds no usable window gives an empty optional.
 */
#include "platform/linux/hyprland_ipc.h"
#include "platform/linux/sway_ipc.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace dorlix {
namespace {

using namespace std::chrono_literals;

// Builds the 14-byte frame header: a 6-byte magic, then length and type as 4 bytes each in the
// machine's own byte order. The magic and length are parameters so that a test can make them
// wrong.
std::string header(const std::string& magic, uint32_t length, uint32_t type) {
  std::string out = magic;
  out.append(reinterpret_cast<const char*>(&length), 4);
  out.append(reinterpret_cast<const char*>(&type), 4);
  return out;
}

// A connection whose peer sends `bytes` in answer to the first request, then either closes or
// stays silent.
struct Peer {
  std::string bytes;
  // False keeps the socket open without sending more, so the reader sees silence instead of end of
  // stream.
  bool close_after = true;
};

TEST(SwayIpc, BrokenRepliesAreErrorsInBoundedTime) {
  const std::string ok = R"([{"success":true}])";
  struct Case {
    const char* name;
    Peer peer;
  };
  // Each case breaks one thing about the framing around an otherwise good reply, or leaves the
  // reply out. For example, a header announcing 100 bytes is followed by just the 18 of the
  // payload, once with the socket closed and once with it left open.
  const std::vector<Case> cases = {
      {"wrong magic", {header("i3-ipX", ok.size(), 0) + ok}},
      {"length past the cap", {header("i3-ipc", 0x7fffffff, 0), false}},
      {"short header, then closed", {"i3-ipc\x05"}},
      {"short payload, then closed", {header("i3-ipc", 100, 0) + ok}},
      {"short payload, then silence", {header("i3-ipc", 100, 0) + ok, false}},
      {"nothing at all, then silence", {"", false}},
      {"reply longer than its header says", {header("i3-ipc", ok.size(), 0) + ok + "trailing"}},
      {"reply of another type", {header("i3-ipc", ok.size(), 4) + ok}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // This end goes to the connection, and the peer thread closes the other one.
    sway::Connection connection(UnixStream::adopt(pair[0]));
    // The descriptor and the case are captured by value, so the thread depends on nothing in the
    // loop body.
    std::thread peer([fd = pair[1], p = c.peer] {
      char request[64];
      // Waiting for the request first keeps a closing peer from hanging up before the client has
      // written.
      [[maybe_unused]] auto got = ::recv(fd, request, sizeof(request), 0);
      [[maybe_unused]] auto sent = ::send(fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
      // The silence lasts longer than the 650ms allowed below, so the peer's close cannot be what
      // ends the call in time. The client's own 400ms timeout has to do it.
      if (!p.close_after) std::this_thread::sleep_for(700ms);
      ::close(fd);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(connection.request(sway::RUN_COMMAND, "nop", 400ms), IpcError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 650ms);
    // The thread must be joined before it goes out of scope, or the program terminates. The checks
    // above therefore do not return early on failure.
    peer.join();
  }
}

TEST(SwayIpc, ARequestRoundTripsAndEventsAreSkippedWhenSubscribed) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  sway::Connection connection(UnixStream::adopt(pair[0]));
  const std::string event = R"({"change":"focus"})";
  const std::string reply = R"({"success":true})";
  std::string sent_request;
  std::thread peer([&, fd = pair[1]] {
    char request[64];
    const auto got = ::recv(fd, request, sizeof(request), 0);
    sent_request.assign(request, got > 0 ? static_cast<std::size_t>(got) : 0);
    // The event is sent ahead of the reply, in the same write, so the client must split the stream
    // by header lengths and pass over the first message.
    const std::string bytes = header("i3-ipc", event.size(), sway::EVENT_WORKSPACE) + event +
                              header("i3-ipc", reply.size(), sway::SUBSCRIBE) + reply;
    [[maybe_unused]] auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  // The last argument allows events to be skipped while the reply is awaited.
  const sway::Message message = connection.request(sway::SUBSCRIBE, R"(["shutdown"])", 1000ms, true);
  // Joining first makes it safe to read sent_request, which the peer thread writes.
  peer.join();
  EXPECT_EQ(message.type, sway::SUBSCRIBE);
  EXPECT_EQ(message.payload, reply);
  // The payload ["shutdown"] is 12 bytes long: 8 letters, two quotes and two brackets.
  EXPECT_EQ(sent_request, header("i3-ipc", 12, sway::SUBSCRIBE) + R"(["shutdown"])");
}

TEST(SwayIpc, CommandRepliesAreReadStrictly) {
  EXPECT_EQ(sway::command_error(R"([{"success":true},{"success":true}])"), std::nullopt);
  // One failed command is enough to make the whole reply an error, even after a success.
  EXPECT_EQ(sway::command_error(R"([{"success":true},{"success":false,"error":"Unknown key 'Foo'"}])"),
            "Unknown key 'Foo'");
  EXPECT_EQ(sway::command_error(R"([{"success":false}])"), "refused without a reason");
  // Success must be a real boolean inside a non-empty array of objects; anything else is a
  // protocol error, not a refusal.
  for (const std::string bad : {"", "not json", "{}", "[]", "[1]", R"([{"error":"x"}])", R"([{"success":"yes"}])"}) {
    EXPECT_THROW(sway::command_error(bad), IpcError) << bad;
  }
}

TEST(SwayIpc, FocusedWindowFromTheTree) {
  // The focused window sits in a container inside the workspace, so the search has to descend past
  // siblings without focus.
  const std::string tree = R"({"type":"root","focused":false,"nodes":[{"type":"output","nodes":[
    {"type":"workspace","focused":false,"nodes":[
      {"type":"con","focused":false,"app_id":"org.gnome.gedit","shell":"xdg_shell"},
      {"type":"con","focused":false,"nodes":[
        {"type":"con","focused":true,"app_id":"foot","shell":"xdg_shell"}]}],
     "floating_nodes":[]}]}]})";
  const auto focused = sway::focused_app_from_tree(tree);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->app_id, "foot");
  EXPECT_FALSE(focused->xwayland);

  // An X11 window has a null app_id, so its name comes from the window class. It also sits among
  // the floating nodes, which must be searched as well.
  const std::string xwayland = R"({"nodes":[],"floating_nodes":[{"focused":true,"app_id":null,"shell":"xwayland",
    "window_properties":{"class":"XTerm","instance":"xterm","title":"x"}}]})";
  const auto x = sway::focused_app_from_tree(xwayland);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->app_id, "XTerm");
  EXPECT_EQ(x->instance, "xterm");
  EXPECT_TRUE(x->xwayland);

  // Nesting this deep would exhaust the stack of a parser that recurses without a limit; the
  // answer must be an empty optional instead.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A focused workspace is not a window, and a focus flag given as a string does not count.
  for (const std::string& nothing :
       {std::string(R"({"focused":true,"type":"workspace","nodes":[]})"), std::string("not json"), std::string("[]"),
        deep, std::string(R"({"nodes":[{"focused":"yes"}]})")}) {
    EXPECT_EQ(sway::focused_app_from_tree(nothing), std::nullopt) << nothing.substr(0, 40);
  }
}

TEST(HyprlandIpc, FocusedWindowAndInstanceFolder) {
  const auto window = hyprland::focused_app_from_reply(R"({"address":"0x1","class":"kitty","xwayland":false})");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->app_id, "kitty");
  EXPECT_FALSE(window->xwayland);
  const auto x = hyprland::focused_app_from_reply(R"({"class":"Gimp","xwayland":true})");
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->xwayland);
  // An empty class or one that is not a string counts as no window.
  for (const std::string nothing : {"{}", "Invalid", "", R"({"class":""})", R"({"class":5})"}) {
    EXPECT_EQ(hyprland::focused_app_from_reply(nothing), std::nullopt) << nothing;
  }
  // A signature must not lead out of the instance folder.
  for (const std::string bad : {"", "../x", "a/b", ".hidden", "a b"}) {
    EXPECT_EQ(hyprland::instance_dir(bad, "/run/user/1000"), std::nullopt) << bad;
  }
  EXPECT_NE(hyprland::instance_dir("abc_123_456", "/run/user/1000"), std::nullopt);
}

}  // namespace
}  // namespace dorlix
