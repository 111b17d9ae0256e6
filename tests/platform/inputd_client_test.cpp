// Dorlix's side of the key helper against a helper of the test's own on a temporary socket.
#include "platform/desktop_backends.h"
#include "platform/inputd_keys.h"
#include "platform/linux/inputd_client.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace dorlix {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The predicate runs on the calling thread with no lock held, so it must lock any shared data it
// reads. It is tested before the clock, so a condition that already holds returns at once, and a
// timeout gives false rather than throwing.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Wall-clock seconds with a fraction, the scale of the stamps in the helper's key lines. It is not
// for measuring durations: the realtime clock can be set, which is why the deadlines here use
// steady_clock.
double wall_now_s() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A key helper that greets, records each request line and answers it; the test speaks for it.
class FakeHelper {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once and wait in the backlog until run() accepts it. The thread starts in the body, not the
  // initializer list, because run() uses members declared after thread_, which must be constructed
  // first.
  explicit FakeHelper(std::string hello = "hello 1 uinput=on") : hello_(std::move(hello)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the array into a zeroed address keeps the path
    // NUL-terminated.
    std::strncpy(addr.sun_path, path().c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 4) != 0) {
      throw std::runtime_error("fake helper cannot listen");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~FakeHelper() {
    // The flag goes first, so run() sees it when its blocking call returns: shutting down the
    // listening socket ends accept4, and cut() ends a recv on the current client. The listening
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // still holds it.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    cut();
    thread_.join();
    ::close(listen_fd_);
  }

  std::string path() const { return (dir_ / "s").string(); }

  // Codes whose watch gets "error key-not-allowed C"; the rest is "ok".
  void refuse(int code) {
    std::lock_guard lock(mutex_);
    refused_.insert(code);
  }
  void answer_send_with(std::string answer) {
    std::lock_guard lock(mutex_);
    send_answer_ = std::move(answer);
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::string last_watch() {
    std::lock_guard lock(mutex_);
    // Searches from the newest line back and skips sends. A bare "watch" counts as well; an empty
    // result means that no watch has arrived.
    for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
      if (it->rfind("watch", 0) == 0) return *it;
    }
    return "";
  }
  // Compares only the newest watch at each poll, so a watch quickly replaced by another can go
  // unnoticed. Wait for the state that should last, not for a passing one.
  bool wait_for_watch(const std::string& line) {
    return wait_until([&] { return last_watch() == line; });
  }
  // Called by both the test and the helper's thread; sending under the mutex keeps their lines
  // whole and the descriptor open. Without a client the line is dropped, and MSG_NOSIGNAL turns a
  // closed peer into an error instead of a SIGPIPE that would end the test program.
  void say(const std::string& line) {
    std::lock_guard lock(mutex_);
    const std::string data = line + "\n";
    if (client_ >= 0) ::send(client_, data.data(), data.size(), MSG_NOSIGNAL);
  }
  // The helper dies: its end of the connection closes.
  void cut() {
    // Only shuts the connection down; run() closes the descriptor once its recv returns. The
    // listening socket stays open, so a client can connect again afterwards.
    std::lock_guard lock(mutex_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  int connections() const { return connections_; }

 private:
  void run() {
    // One client is served at a time: a second connection stays in the backlog, without a
    // greeting, until serve() returns for the first.
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      {
        std::lock_guard lock(mutex_);
        client_ = fd;
      }
      // client_ must be set before this, or say() would drop the greeting. The lock above is
      // already released, since say() takes the same non-recursive mutex.
      say(hello_);
      serve(fd);
      // This lock lasts to the end of the iteration, so clearing client_ and closing the
      // descriptor are one step for say() and cut(), which therefore never see a closed or reused
      // number.
      std::lock_guard lock(mutex_);
      client_ = -1;
      ::close(fd);
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[256];
    while (true) {
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // A read may hold several lines or part of one. From "watch 66\nwat" this handles "watch 66"
      // and keeps "wat" until the next recv completes it.
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
        const std::string line = buffer.substr(0, end);
        std::string answer = "ok";
        {
          // The line is recorded before it is answered, so a caller that has its answer can
          // already find the request in received(). The block ends before say(), which locks the
          // same mutex.
          std::lock_guard lock(mutex_);
          received_.push_back(line);
          if (line.rfind("watch", 0) == 0) {
            // An answer names one code. If a line holds several refused codes, the last match in
            // the set's ascending order is the one reported.
            for (const int code : refused_) {
              if (line.find(" " + std::to_string(code)) != std::string::npos)
                answer = "error key-not-allowed " + std::to_string(code);
            }
          } else if (line.rfind("send", 0) == 0) {
            answer = send_answer_;
          }
        }
        say(answer);
      }
    }
  }

  TempDir dir_;
  std::string hello_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  // Guards client_, refused_, send_answer_ and received_. hello_ is read without it because
  // nothing changes it after construction.
  std::mutex mutex_;
  int client_ = -1;
  std::set<int> refused_;
  std::string send_answer_ = "ok";
  std::vector<std::string> received_;
};

struct Seen {
  std::string name;
  KeyAction action;
  double at_s;
};

// A listener on the fake helper, with everything it reports kept.
struct ListenerRig {
  // Members are destroyed in reverse order: the listener and the client go before the vectors and
  // mutex their callbacks use, and the helper goes last. Keep this order when adding members.
  FakeHelper helper;
  std::mutex mutex;
  std::vector<Seen> keys;
  std::vector<std::string> toasts;
  std::vector<std::string> lost;
  std::shared_ptr<InputdClient> client;
  std::unique_ptr<PlatformKeyListener> listener;

  // Sets the bindings but does not start the listener, so a test can first script the helper, for
  // example with refuse(). The callbacks lock because they may run on a thread other than the
  // test's.
  explicit ListenerRig(const HotkeyBindings& bindings) {
    client = make_inputd_client(helper.path(), [this](const std::string& text) {
      std::lock_guard lock(mutex);
      toasts.push_back(text);
    });
    listener = make_inputd_key_listener(
        client,
        [this](const ListenerKey& key, KeyAction action) {
          std::lock_guard lock(mutex);
          keys.push_back({key.name, action, key.at_s});
        },
        [this](const std::string& reason) {
          std::lock_guard lock(mutex);
          lost.push_back(reason);
        });
    listener->set_bindings(bindings);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex);
    return keys;
  }
  std::vector<std::string> toasts_now() {
    std::lock_guard lock(mutex);
    return toasts;
  }
  // Returns once at least `count` keys came, so a test that forbids extra events must also check
  // the exact size.
  bool wait_keys(std::size_t count) {
    return wait_until([&] { return seen().size() >= count; });
  }
};

const HotkeyBindings BINDINGS = {{"dictate", {"f8"}}, {"toggle", {"right ctrl"}}, {"cancel", {"esc"}}};

TEST(InputdKeys, DorlixKeyNamesMapToLinuxCodes) {
  // A name without a side stands for both keys, as "ctrl" gives 29 and 97, while "right ctrl"
  // gives 97 alone. An unknown name gives an empty list, not an error.
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"right ctrl", {97}}, {"f8", {66}},          {"esc", {1}},         {"f11", {87}},
      {"f12", {88}},        {"ctrl", {29, 97}},    {"right alt", {100}}, {"windows", {125, 126}},
      {"pause", {119}},     {"scroll lock", {70}}, {"nonsense", {}},
  };
  for (const auto& [name, codes] : cases) EXPECT_EQ(inputd_key_codes(name), codes) << name;
}

TEST(InputdKeyListener, WatchesTheBoundKeysAndEscOnlyWhileRecording) {
  ListenerRig rig(BINDINGS);
  rig.listener->start();
  EXPECT_EQ(rig.listener->backend_name(), "dorlix-inputd");
  EXPECT_FALSE(rig.listener->refresh_periodically());
  EXPECT_TRUE(rig.listener->running());
  // Read without waiting: start() has to have sent its watch by the time it returns. Esc (1) is
  // bound to cancel but absent until recording begins.
  EXPECT_EQ(rig.helper.last_watch(), "watch 66 97");

  rig.listener->set_recording(true);
  EXPECT_TRUE(rig.helper.wait_for_watch("watch 1 66 97"));
  rig.listener->set_recording(false);
  EXPECT_TRUE(rig.helper.wait_for_watch("watch 66 97"));
  // The three lines are the watch from start(), the one with Esc added and the one with it
  // removed.
  EXPECT_EQ(rig.helper.received().size(), 3u) << "nothing re-sent that did not change";

  rig.listener->stop();
  EXPECT_TRUE(rig.helper.wait_for_watch("watch")) << "a stopped listener asks for no more keys";
}

TEST(InputdKeyListener, HelperLinesBecomeNamedKeysWithTheirOwnTime) {
  ListenerRig rig({{"dictate", {"f8"}}, {"meeting", {"ctrl", "f9"}}});
  rig.listener->start();
  // The codes of both bindings are merged in ascending order: f8 is 66, f9 is 67, and ctrl is 29
  // and 97.
  EXPECT_EQ(rig.helper.last_watch(), "watch 29 66 67 97");
  const double pressed = wall_now_s() - 0.25;
  // Truncating to whole seconds and adding .25 puts the stamp less than one second in the past. At
  // 1001.15 `pressed` is 1000.90 and the stamp 1000.25, or 0.9 s old; at 1000.25 the stamp is
  // exactly now.
  const std::string stamp = std::to_string(static_cast<long long>(pressed)) + ".250000";
  rig.helper.say("key 66 down " + stamp);
  rig.helper.say("key 66 down " + stamp);   // repeated by a device that came back: one press
  rig.helper.say("key 42 down " + stamp);   // not watched: never reaches the hotkeys
  rig.helper.say("key 97 down 12.000000");  // a stamp from another clock counts as now
  rig.helper.say("key 97 up garbage");
  rig.helper.say("key 66 up " + stamp);
  ASSERT_TRUE(rig.wait_keys(4));
  // Gives a wrongly forwarded fifth event time to arrive; without the pause the exact count below
  // could pass too early.
  std::this_thread::sleep_for(100ms);
  const auto seen = rig.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].name, "f8");
  EXPECT_EQ(seen[0].action, KeyAction::down);
  EXPECT_NEAR(seen[0].at_s, std::stod(stamp), 1e-6);
  EXPECT_EQ(seen[1].name, "ctrl") << "either Ctrl is the side-less name bound";
  // Zero stands for a press with no usable time of its own. The unreadable stamp on the following
  // "up" must not lose that release either, or Ctrl would stay held.
  EXPECT_EQ(seen[1].at_s, 0);
  EXPECT_EQ(seen[2].name, "ctrl");
  EXPECT_EQ(seen[2].action, KeyAction::up);
  EXPECT_EQ(seen[3].name, "f8");
  EXPECT_EQ(seen[3].action, KeyAction::up);
}

TEST(InputdKeyListener, HeldKeysAreReleasedWhenTheSessionGoesInactive) {
  ListenerRig rig(BINDINGS);
  rig.listener->start();
  rig.helper.say("key 66 down " + std::to_string(wall_now_s()));
  rig.helper.say("state inactive");
  // The helper sent only one key line, so the second event is a release the listener made up
  // itself.
  ASSERT_TRUE(rig.wait_keys(2));
  const auto seen = rig.seen();
  EXPECT_EQ(seen[1].name, "f8");
  EXPECT_EQ(seen[1].action, KeyAction::up);
  EXPECT_TRUE(rig.listener->running()) << "a locked screen is not a lost helper";
}

TEST(InputdKeyListener, HelperKilledMidPressReleasesTheKeyAndSaysSoOnce) {
  ListenerRig rig(BINDINGS);
  rig.listener->start();
  rig.helper.say("key 66 down " + std::to_string(wall_now_s()));
  ASSERT_TRUE(rig.wait_keys(1));
  rig.helper.cut();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(rig.mutex);
    return !rig.lost.empty();
  }));
  std::this_thread::sleep_for(100ms);
  const auto seen = rig.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].name, "f8");
  EXPECT_EQ(seen[1].action, KeyAction::up);
  EXPECT_FALSE(rig.listener->running());
  const auto toasts = rig.toasts_now();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_NE(toasts[0].find("Помічник клавіш зупинився"), std::string::npos) << toasts[0];
  // Taken only now because seen() and toasts_now() lock the same non-recursive mutex; holding it
  // earlier would deadlock.
  std::lock_guard lock(rig.mutex);
  EXPECT_EQ(rig.lost.size(), 1u);
}

TEST(InputdKeyListener, KeysThatTypeTextAreLeftOutAndTheUserToldOnce) {
  // A letter in a chord: never asked of the helper; a key the helper refuses: asked again without.
  ListenerRig rig({{"dictate", {"f8"}}, {"meeting", {"ctrl", "shift", "m"}}, {"toggle", {"pause"}}});
  rig.helper.refuse(119);
  rig.listener->start();
  // The chord is dropped as a whole: ctrl's codes 29 and 97 are missing too, not just the letter.
  // Code 119 went after the helper's refusal, which must not cost f8 its place.
  EXPECT_EQ(rig.helper.last_watch(), "watch 66");
  const auto toasts = rig.toasts_now();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_NE(toasts[0].find("dorlix --meeting"), std::string::npos) << toasts[0];
  EXPECT_NE(toasts[0].find("dorlix --toggle"), std::string::npos) << toasts[0];

  // The next listener on the same connection (after a watchdog restart) does not tell again.
  rig.listener->stop();
  // This is a new object sharing only the client, so what the user was already told has to outlive
  // the first listener.
  auto again = make_inputd_key_listener(rig.client, [](const ListenerKey&, KeyAction) {}, {});
  again->set_bindings({{"dictate", {"f8"}}, {"meeting", {"ctrl", "shift", "m"}}, {"toggle", {"pause"}}});
  again->start();
  EXPECT_EQ(rig.toasts_now().size(), 1u);
}

TEST(InputdKeyListener, StartFailsSoTheChainMovesOn) {
  struct Case {
    const char* what;
    std::string hello;  // empty: nothing listens
    HotkeyBindings bindings;
  };
  // The cases fail at different stages: connecting, a refusal in place of the greeting, the
  // protocol number in it, and finally a good greeting with no key left to watch.
  const std::vector<Case> cases = {
      {"nobody listens", "", BINDINGS},
      {"busy with another client", "error busy", BINDINGS},
      {"another protocol", "hello 2 uinput=on", BINDINGS},
      {"only letters bound", "hello 1 uinput=off", {{"dictate", {"ctrl", "d"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the `if` so the helper outlives the branch, and before the client and
    // listener so that it is destroyed after them.
    std::unique_ptr<FakeHelper> helper;
    TempDir empty;
    std::string path = (empty / "none").string();
    if (!c.hello.empty()) {
      helper = std::make_unique<FakeHelper>(c.hello);
      path = helper->path();
    }
    auto client = make_inputd_client(path, {}, 500ms);
    auto listener = make_inputd_key_listener(client, [](const ListenerKey&, KeyAction) {}, {});
    listener->set_bindings(c.bindings);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(listener->start(), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_FALSE(listener->running());
  }
}

TEST(InputdKeyBackend, SendsTheThreeChordsAndNothingElse) {
  FakeHelper helper;
  auto client = make_inputd_client(helper.path(), {});
  auto backend = make_inputd_key_backend(client);
  EXPECT_EQ(backend->name(), "dorlix-inputd");
  EXPECT_TRUE(backend->send(KeyChord::ctrl_v));
  EXPECT_TRUE(backend->send(KeyChord::ctrl_shift_v));
  EXPECT_TRUE(backend->send(KeyChord::enter));
  EXPECT_FALSE(backend->send(KeyChord::ctrl_enter));
  EXPECT_FALSE(backend->send(KeyChord::ctrl));
  // Five calls but three lines: the two unsupported chords fail without anything being sent.
  EXPECT_EQ(helper.received(), (std::vector<std::string>{"send paste", "send terminal-paste", "send enter"}));

  helper.answer_send_with("error inactive");
  EXPECT_FALSE(backend->send(KeyChord::ctrl_v));
}

TEST(InputdKeyBackend, NeverHangsOnAHelperWithoutUinputOrGone) {
  FakeHelper helper("hello 1 uinput=off");
  auto client = make_inputd_client(helper.path(), {}, 500ms);
  auto backend = make_inputd_key_backend(client);
  EXPECT_FALSE(backend->send(KeyChord::ctrl_v));
  // The greeting's "uinput=off" alone decides this, so the refusal costs no request.
  EXPECT_TRUE(helper.received().empty()) << "no send to a helper without its virtual keyboard";

  TempDir empty;
  auto gone = make_inputd_key_backend(make_inputd_client((empty / "none").string(), {}, 500ms));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(gone->send(KeyChord::ctrl_v));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
}

TEST(InputdKeyBackend, ReconnectsAfterTheHelperRestarted) {
  FakeHelper helper;
  auto client = make_inputd_client(helper.path(), {});
  auto backend = make_inputd_key_backend(client);
  ASSERT_TRUE(backend->send(KeyChord::ctrl_v));
  helper.cut();
  // The client notices the cut on its own time. Sending before that could use the dead connection
  // and fail instead of testing the reconnect.
  ASSERT_TRUE(wait_until([&] { return !client->connected(); }));
  EXPECT_TRUE(backend->send(KeyChord::enter));
  // The send reconnected by itself, with no call from the test: one connection for the first chord
  // and one for the second.
  EXPECT_EQ(helper.connections(), 2);
}

// Where the helper sits in the chains: after the compositor's binds and before the X11 listener
// for hotkeys, last for paste; absent without its socket.
TEST(InputdDesktopPlan, HelperJoinsTheChainsOnlyWhenItsSocketExists) {
  FakeHelper helper;
  TempDir empty;
  // A Sway session whose IPC socket is never reached while the chain is only planned.
  const DesktopSession session = classify_session(
      {"wayland", "wayland-dorlix-none", ":97", "sway", (empty / "sway").string(), "", ""}, {}, {}, true);
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "helper running" : "no helper");
    ::setenv("DORLIX_INPUTD_SOCKET", present ? helper.path().c_str() : (empty / "none").c_str(), 1);
    // The plan is made anew in each pass because the variable set just above decides whether the
    // helper's socket is found; the session stays the same.
    DesktopPlan plan = choose_desktop_backends(session, {});
    const std::vector<std::string> expected = present
                                                  ? std::vector<std::string>{"sway-ipc", "dorlix-inputd", "x11-xinput2"}
                                                  : std::vector<std::string>{"sway-ipc", "x11-xinput2"};
    EXPECT_EQ(plan.choice.hotkey_candidates, expected);
    const auto& paste = plan.choice.paste;
    // Checked for emptiness first, since back() on an empty list is undefined. Together with the
    // count below, this requires the helper to be last and listed once, or not listed at all.
    EXPECT_EQ(!paste.empty() && paste.back() == "dorlix-inputd", present);
    EXPECT_EQ(std::count(paste.begin(), paste.end(), "dorlix-inputd"), present ? 1 : 0);
  }
  ::unsetenv("DORLIX_INPUTD_SOCKET");
}

}  // namespace
}  // namespace dorlix
