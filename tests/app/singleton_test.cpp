// The lock and the command socket inside this process: the request lines, the runtime folder,
// the hand-over, strangers and the older versions' port.
#include "app/singleton.h"

#include "socket_peers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

using dorlix::test::connect_unix;
using dorlix::test::listen_loopback;
using dorlix::test::listen_unix;
using dorlix::test::read_all;
using dorlix::test::TempDir;
using dorlix::test::write_file;

namespace {

// A user other than us that a root test can become: the rig's own, else nobody.
struct OtherUser {
  uid_t uid;
  gid_t gid;
};
// Becoming another uid takes root, so any other caller gets nullopt and the tests that need a
// stranger skip that part. The names are tried in order and the first one in the user database
// wins.
std::optional<OtherUser> other_user() {
  if (::getuid() != 0) return std::nullopt;
  for (const char* name : {"dorlixrig", "nobody"}) {
    // getpwnam returns storage that a later call may overwrite, so the two ids are copied out at
    // once.
    if (const passwd* pw = ::getpwnam(name)) return OtherUser{pw->pw_uid, pw->pw_gid};
  }
  return std::nullopt;
}

// `body` in a child process that has become `user`; its exit code comes from wait_child.
pid_t fork_as(OtherUser user, const std::function<int()>& body) {
  // The child leaves through _exit on both paths, so it never returns into the test runner and
  // does not run the parent's exit handlers or flush its buffers a second time.
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters: once setuid has given up root, setgroups and setgid would be refused.
    // Code 90 stands apart from the codes the bodies return (10 to 13, 20 and 21).
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(90);
    ::_exit(body());
  }
  return child;
}

// Gives -1 for a failed fork, a failed wait or a child ended by a signal, so none of these can
// pass for the exit code 0 that the tests expect.
int wait_child(pid_t child) {
  int status = 0;
  if (child <= 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// What reached the command key sink.
struct SinkRecord {
  // Guards `keys`: a listener calls the sink from a thread of its own while the test's thread
  // counts.
  std::mutex mutex;
  std::vector<dorlix::KeyCommand> keys;
  void install() {
    // The sink is global to the process and captures `this`, so the record must stay where it is
    // until its destructor takes the sink away.
    dorlix::set_command_key_sink([this](const std::string& k, dorlix::KeyAction a, double t) {
      std::lock_guard lock(mutex);
      keys.push_back({k, a, t});
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return keys.size();
  }
  // An empty sink goes back in, which ends the use of `this` and lets later checks see "no-sink"
  // again.
  ~SinkRecord() { dorlix::set_command_key_sink({}); }
};

}  // namespace

// Each row passes through the two halves a listener uses: read_command_line takes one line off a
// socket, then answer_singleton_line acts on it and returns the reply.
TEST(SingletonRequests, OneLineDecidesWhatHappens) {
  struct Case {
    const char* name;
    std::string sent;
    // The line without its line feed, or nullopt when no complete line of allowed length arrived.
    // A carriage return is kept, as the garbage row shows.
    std::optional<std::string> line;
    std::string answer;
    int hellos;
    std::size_t keys;
  };
  // The limit counts the characters before the line feed: exactly COMMAND_LINE_MAX of them still
  // make a line, one more gives nullopt.
  const std::string longest(dorlix::COMMAND_LINE_MAX, 'a');
  // The zero-byte row passes its lengths because a plain literal would stop at the zero: 19
  // characters of hello, the zero and the line feed make 21 bytes sent, 20 of them in the line.
  const Case cases[] = {
      {"hello", "DORLIX-SINGLETON-v1\n", "DORLIX-SINGLETON-v1", "", 1, 0},
      {"hello, then more", "DORLIX-SINGLETON-v1\nkey down f8 1.0\n", "DORLIX-SINGLETON-v1", "", 1, 0},
      {"nothing", "", std::nullopt, "", 0, 0},
      {"no line feed", "DORLIX-SINGLETON-v1", std::nullopt, "", 0, 0},
      {"garbage", "GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r", "", 0, 0},
      {"older hello", "DORLIX-SINGLETON-v0\n", "DORLIX-SINGLETON-v0", "", 0, 0},
      {"hello with a zero byte", std::string("DORLIX-SINGLETON-v1\0\n", 21), std::string("DORLIX-SINGLETON-v1\0", 20),
       "", 0, 0},
      {"key down", "key down f8 12.500000\n", "key down f8 12.500000", "ok", 0, 1},
      {"key up of a named key", "key up right ctrl 3\n", "key up right ctrl 3", "ok", 0, 1},
      {"key command without time", "key down f8\n", "key down f8", "bad-command", 0, 0},
      {"longest line", longest + "\n", longest, "", 0, 0},
      {"line too long", longest + "a\n", std::nullopt, "", 0, 0},
      {"endless line", std::string(4000, 'k'), std::nullopt, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so its count starts at zero. Its destructor removes the sink at the
    // end of the pass, which the "no-sink" check after the loop depends on.
    SinkRecord sink;
    sink.install();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    if (!c.sent.empty()) {
      // The same thread writes and then reads, which works because even the 4000-byte row fits
      // into the socket's buffer.
      ASSERT_EQ(::write(pair[1], c.sent.data(), c.sent.size()), (ssize_t)c.sent.size());
    }
    ::shutdown(pair[1], SHUT_WR);
    // The write side is already shut, so a row without a line feed meets the end of the stream
    // here instead of a peer that might still send.
    const auto line = dorlix::read_command_line(pair[0], 500);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(line, c.line);
    int hellos = 0;
    // A missing line is passed on as an empty one, which must bring no answer, no hello and no
    // key.
    EXPECT_EQ(dorlix::answer_singleton_line(line.value_or(""), [&] { ++hellos; }), c.answer);
    EXPECT_EQ(hellos, c.hellos);
    EXPECT_EQ(sink.count(), c.keys);
  }
  // Without a sink the key is refused, and the sender can say so.
  EXPECT_EQ(dorlix::answer_singleton_line("key down f8 1.000000", [] {}), "no-sink");
}

TEST(SingletonRequests, DesktopCommandsReachTheSinkAndItsOutcomeIsAnswered) {
  using dorlix::CommandOutcome;
  using dorlix::DesktopCommand;
  struct Case {
    std::string line;
    std::optional<DesktopCommand> command;
    // What the test's sink returns. In rows without a command it is a filler, since the sink must
    // not be called at all.
    CommandOutcome outcome;
    std::string answer;
  };
  // The whole line has to match exactly: a trailing space, a capital, leading dashes or a longer
  // word make it no command, and the answer is then empty, not an error word.
  const Case cases[] = {
      {"toggle", DesktopCommand::toggle, CommandOutcome::dictation_started, "started"},
      {"toggle", DesktopCommand::toggle, CommandOutcome::meeting_records, "meeting-records"},
      {"cancel", DesktopCommand::cancel, CommandOutcome::nothing_to_cancel, "nothing-to-cancel"},
      {"meeting", DesktopCommand::meeting, CommandOutcome::meeting_stopping, "meeting-stopping"},
      {"toggle ", std::nullopt, CommandOutcome::dictation_started, ""},
      {"Toggle", std::nullopt, CommandOutcome::dictation_started, ""},
      {"--toggle", std::nullopt, CommandOutcome::dictation_started, ""},
      {"meetings", std::nullopt, CommandOutcome::dictation_started, ""},
      {"", std::nullopt, CommandOutcome::dictation_started, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<DesktopCommand> got;
    // The lambda refers to `got` and `c`, which end with this pass, so the sink is taken away
    // again at the foot of the loop.
    dorlix::set_desktop_command_sink([&](DesktopCommand command) {
      got.push_back(command);
      return c.outcome;
    });
    int hellos = 0;
    EXPECT_EQ(dorlix::answer_singleton_line(c.line, [&] { ++hellos; }), c.answer);
    EXPECT_EQ(hellos, 0);
    // An ASSERT, because got[0] is read next and must exist.
    ASSERT_EQ(got.size(), c.command ? 1u : 0u);
    if (c.command) {
      EXPECT_EQ(got[0], *c.command);
    }
    dorlix::set_desktop_command_sink({});
  }
  // Before the program installs its sink the command is refused, and the sender can say so.
  EXPECT_EQ(dorlix::answer_singleton_line("toggle", [] {}), "no-sink");

  // Each outcome has a word of its own that the client reads back, and each command a line.
  std::set<std::string_view> words;
  // Walks the values from 1 up to meeting_needs_windows; an outcome added after that one is not
  // covered until this bound moves.
  for (int i = 1; i <= static_cast<int>(CommandOutcome::meeting_needs_windows); ++i) {
    const auto outcome = static_cast<CommandOutcome>(i);
    const auto word = dorlix::outcome_word(outcome);
    SCOPED_TRACE(word);
    EXPECT_FALSE(word.empty());
    // insert reports false for a word already in the set, so two outcomes that share a word fail
    // here.
    EXPECT_TRUE(words.insert(word).second);
    EXPECT_EQ(dorlix::parse_outcome_word(word), outcome);
  }
  // "ok" is the reply to a key command and must not be read back as the outcome of a desktop
  // command.
  EXPECT_EQ(dorlix::parse_outcome_word("ok"), std::nullopt);
  // A round trip: the line written for a command must parse back to that same command.
  for (auto command : {DesktopCommand::toggle, DesktopCommand::cancel, DesktopCommand::meeting}) {
    EXPECT_EQ(dorlix::parse_desktop_command(dorlix::desktop_command_line(command)), command);
  }
}

TEST(SingletonRequests, KeyCommandsAreParsedOnlyWhenWellFormed) {
  using dorlix::KeyAction;
  struct Case {
    std::string line;
    std::optional<dorlix::KeyCommand> parsed;
  };
  // This limit is for the key names alone, without "key down " and the time; one character more is
  // refused.
  const std::string longest_keys(dorlix::KEY_COMMAND_KEYS_MAX, 'a');
  // Key names may hold spaces, so the time is what follows the last one: "key up right ctrl
  // 1.000001" gives "right ctrl" and 1.000001. The time is plain decimal digits, with no sign,
  // exponent, comma or word. Names may go beyond ASCII but must be valid UTF-8 without control
  // characters, and neither be empty nor start with a space.
  const Case cases[] = {
      {"key down f8 12.500000", dorlix::KeyCommand{"f8", KeyAction::down, 12.5}},
      {"key up right ctrl 1.000001", dorlix::KeyCommand{"right ctrl", KeyAction::up, 1.000001}},
      {"key down ctrl+shift+d 3", dorlix::KeyCommand{"ctrl+shift+d", KeyAction::down, 3}},
      {"key down ж 0.25", dorlix::KeyCommand{"ж", KeyAction::down, 0.25}},
      {"key down " + longest_keys + " 1", dorlix::KeyCommand{longest_keys, KeyAction::down, 1}},
      {"key down " + longest_keys + "a 1", std::nullopt},
      {"key down f8", std::nullopt},
      {"key down  1", std::nullopt},
      {"key down  f8 1", std::nullopt},
      {"key press f8 1", std::nullopt},
      {"KEY down f8 1", std::nullopt},
      {"key down f8 -1", std::nullopt},
      {"key down f8 1e3", std::nullopt},
      {"key down f8 1,5", std::nullopt},
      {"key down f8 nan", std::nullopt},
      {"key down f8 inf", std::nullopt},
      {"key down f8 1.5 ", std::nullopt},
      {"key down f\t8 1", std::nullopt},
      {"key down f8\x7f 1", std::nullopt},
      {"key down \xff 1", std::nullopt},
      {"key down \xc2\x85 1", std::nullopt},  // a C1 control
      {"key down \xd0 1", std::nullopt},      // a cut character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = dorlix::parse_key_command(c.line);
    // Stops the test on a mismatch, so that both sides hold a value once the next line has let the
    // refused rows go.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->keys, c.parsed->keys);
    EXPECT_EQ(parsed->action, c.parsed->action);
    EXPECT_DOUBLE_EQ(parsed->stamp_s, c.parsed->stamp_s);
  }
  // The time is written with six decimals and rounded, 12.3456789 becoming 12.345679, so a
  // formatted command parses back to the microsecond and no finer.
  EXPECT_EQ(dorlix::format_key_command({"right ctrl", KeyAction::up, 12.3456789}), "key up right ctrl 12.345679");
}

// The two folders are treated differently: an unsuitable XDG_RUNTIME_DIR leads to the fallback,
// while an unsuitable fallback is an exception, as there is nowhere left to go.
TEST(SingletonRuntimeDir, OnlyAFolderOfThisUserAloneIsUsed) {
  enum class Pick { xdg = 1, fallback = 2, refused = 3 };
  struct Case {
    const char* name;
    // Prepares the folders under `parent`; returns the value of XDG_RUNTIME_DIR.
    std::function<std::optional<std::string>(const std::filesystem::path& parent)> setup;
    Pick pick;
    // Such a row is passed over without root, and the other rows still run.
    bool needs_root = false;
  };
  // The fallback's name carries the uid, for example dorlix-1000 for uid 1000, so users who share
  // the parent folder do not meet.
  const std::string own = "dorlix-" + std::to_string(::getuid());
  // The mode is set by a separate chmod because the umask has a say in what create_directories
  // makes. The path is returned so that a row can use it as the variable's value.
  auto private_folder = [](const std::filesystem::path& path, mode_t mode) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path.string();
  };
  // The rows written as `private_folder(...), std::nullopt` use the comma operator: the folder is
  // made, its path dropped, and the variable counts as unset.
  const Case cases[] = {
      {"private runtime folder", [&](auto& p) { return private_folder(p / "xdg", 0700); }, Pick::xdg},
      {"runtime folder open to the group", [&](auto& p) { return private_folder(p / "xdg", 0750); }, Pick::fallback},
      {"runtime folder missing", [](auto& p) { return (p / "gone").string(); }, Pick::fallback},
      {"relative runtime folder", [](auto&) { return std::string("xdg"); }, Pick::fallback},
      {"runtime folder is a file",
       [](auto& p) {
         write_file(p / "file", "");
         return (p / "file").string();
       },
       Pick::fallback},
      {"no runtime folder", [](auto&) { return std::nullopt; }, Pick::fallback},
      {"fallback left from before", [&](auto& p) { return private_folder(p / own, 0700), std::nullopt; },
       Pick::fallback},
      {"fallback open to others", [&](auto& p) { return private_folder(p / own, 0755), std::nullopt; }, Pick::refused},
      {"fallback is a link to a private folder",
       [&](auto& p) {
         // The link's target would pass by itself, being a folder of ours with mode 0700; the row
         // is refused because the fallback is a link.
         std::filesystem::create_directory_symlink(private_folder(p / "elsewhere", 0700), p / own);
         return std::nullopt;
       },
       Pick::refused},
      {"fallback is a file",
       [&](auto& p) {
         write_file(p / own, "");
         return std::nullopt;
       },
       Pick::refused},
      {"fallback of another user",
       [&](auto& p) {
         private_folder(p / own, 0700);
         // Giving a folder away needs root, hence the `true` in this row. The result is kept in a
         // variable because chown may be declared so that ignoring it draws a warning.
         [[maybe_unused]] int rc = ::chown((p / own).c_str(), 65534, 65534);
         return std::nullopt;
       },
       Pick::refused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::getuid() != 0) continue;
    // A new parent for each row, so that a fallback folder left by one cannot decide the next.
    TempDir parent;
    const auto xdg = c.setup(parent.path());
    if (c.pick == Pick::refused) {
      EXPECT_THROW(dorlix::runtime_dir_from(xdg, parent.path()), std::runtime_error);
      continue;
    }
    const auto dir = dorlix::runtime_dir_from(xdg, parent.path());
    // `*xdg` is read only for rows that pick it, and those set a value.
    EXPECT_EQ(dir, c.pick == Pick::xdg ? std::filesystem::path(*xdg) : parent / own);
    struct stat st {};
    // lstat does not follow links, so a link to a good folder would fail the next check.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Holds as well for rows where the fallback did not exist before: the call has to create it
    // with exactly this mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// A row counts when address, port and state all match; lines that are cut or do not parse add
// nothing and raise no error.
TEST(SingletonLegacyPort, ListenersAreReadFromProcNetTcp) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto row = [](const std::string& local, const std::string& state, const std::string& uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
           "        0 31337 1 0000000000000000 100 0 0 10 0\n";
  };
  struct Case {
    const char* name;
    std::string text;
    // The expected uids in the order of the lines.
    std::vector<unsigned long> uids;
  };
  // 49223 is C047.
  const Case cases[] = {
      {"listener of uid 1000", header + row("0100007F:C047", "0A", "1000"), {1000}},
      {"lower-case hex", header + row("0100007f:c047", "0A", "0"), {0}},
      {"two listeners", header + row("0100007F:C047", "0A", "0") + row("0100007F:C047", "0A", "999"), {0, 999}},
      {"connected, not listening", header + row("0100007F:C047", "01", "1000"), {}},
      {"another port", header + row("0100007F:C048", "0A", "1000"), {}},
      {"every address, not loopback", header + row("00000000:C047", "0A", "1000"), {}},
      {"header only", header, {}},
      {"cut line", header + "   0: 0100007F:C047 00000000:0000 0A 00000000:00000000\n", {}},
      {"uid not a number", header + row("0100007F:C047", "0A", "x1"), {}},
      {"port not hex", header + row("0100007F:C0Z7", "0A", "1"), {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dorlix::loopback_listener_uids(c.text, 49223), c.uids);
  }
}

namespace {

// The lock in this process, in a runtime folder of the test's own (mode 0700).
class SingletonLockInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string, since the pointer from getenv may not survive the setenv
    // below.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::chmod(run.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
    options.legacy_port = 0;
    // 25 tries with pauses of 40 ms give a hand-over about one second; tests that measure time set
    // their own numbers.
    options.retries = 25;
    options.retry_pause_ms = 40;
  }
  void TearDown() override {
    // An unset variable and an empty one are different states, so the variable is removed when
    // there was none before.
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  std::filesystem::path socket_path() const { return run / "dorlix.sock"; }

  TempDir run;
  dorlix::SingletonOptions options;

 private:
  std::optional<std::string> saved_;
};

}  // namespace

TEST_F(SingletonLockInProcess, TheRunningInstanceIsAskedToLeaveAndTheLockPassesOn) {
  // Found without `dorlix::` through the type of its argument, dorlix::SingletonOptions.
  auto first = acquire_singleton(options);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The program's hello handler ends the process; here it lets go of the lock as that would.
  std::atomic<int> first_hellos{0};
  dorlix::SingletonLock held = *first;
  // The handler closes lock_fd, which drops the lock, and the test closes socket_fd at its end.
  // The first lock is therefore never given to release_singleton, which would touch descriptors
  // already closed.
  auto first_server = dorlix::start_singleton_listener(held, [&] {
    ++first_hellos;
    ::close(held.lock_fd);
  });
  // Blocks this thread while the first listener, on its own, takes the hello and lets go; one of
  // the retries then gets the lock.
  auto second = acquire_singleton(options);
  ASSERT_TRUE(second) << "the lock did not pass on";
  EXPECT_EQ(first_hellos.load(), 1);

  // The socket's path now leads to the second instance.
  SinkRecord sink;
  sink.install();
  // Both listeners share the process-wide key sink, so it is the separate hello counters that tell
  // which instance was reached.
  std::atomic<int> second_hellos{0};
  auto second_server = dorlix::start_singleton_listener(*second, [&] { ++second_hellos; });
  EXPECT_EQ(dorlix::send_command("key down f8 1.000000", 2000, socket_path()), "ok");
  EXPECT_EQ(sink.count(), 1u);
  // A hello gets no reply text, so `sent` is what can be checked. The counter is read straight
  // afterwards, which relies on the exchange lasting until the handler has run.
  EXPECT_TRUE(dorlix::exchange_command("DORLIX-SINGLETON-v1", 2000, socket_path()).sent);
  EXPECT_EQ(second_hellos.load(), 1);
  EXPECT_EQ(first_hellos.load(), 1);

  // Both listeners stop before their sockets are closed, so no thread is left working on a
  // descriptor that is gone or reused.
  first_server.reset();
  second_server.reset();
  ::close(held.socket_fd);
  dorlix::release_singleton(*second);
}

TEST_F(SingletonLockInProcess, AHolderThatDoesNotLetGoKeepsTheLock) {
  struct Case {
    const char* name;
    bool silent_listener;  // a hung program: its socket takes the hello, nobody reads it
  };
  for (const Case c : {Case{"no socket", false}, Case{"hung holder", true}}) {
    SCOPED_TRACE(c.name);
    // flock belongs to the open file, not to the process, so this separate open conflicts with the
    // one in acquire_singleton as another program's would.
    const int holder = ::open((run / "dorlix.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    // The kernel completes connections and buffers their bytes for a listening socket even if
    // nobody calls accept, which is just how a hung program looks from outside.
    const int listener = c.silent_listener ? listen_unix(socket_path()) : -1;
    dorlix::SingletonOptions quick = options;
    quick.retries = 5;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(dorlix::acquire_singleton(quick));
    // Five retries of 40 ms make at least 200 ms. There is no upper bound, as a busy machine may
    // take longer.
    EXPECT_GE(timer.elapsed(), 5 * 40);
    // Still held by the holder.
    const int probe = ::open((run / "dorlix.lock").c_str(), O_RDWR | O_CLOEXEC);
    // LOCK_NB makes the probe fail at once instead of waiting for the holder.
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    if (c.silent_listener) {
      // The hello was sent all the same.
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(conn, 0);
      EXPECT_EQ(dorlix::read_command_line(conn, 1000), "DORLIX-SINGLETON-v1");
      ::close(conn);
      ::close(listener);
      // Closing a Unix socket leaves its file behind, so the path is cleared by hand.
      std::filesystem::remove(socket_path());
    }
    ::close(holder);
  }
}

TEST_F(SingletonLockInProcess, ACrashedInstanceLeavesNothingThatBlocks) {
  // Its socket file stays behind, with nobody listening; its lock went with the process.
  ::close(listen_unix(socket_path()));
  // The lock file exists but nobody has locked it: its presence alone must not count as a running
  // instance.
  write_file(run / "dorlix.lock", "");
  // A single pause would now take longer than the 500 ms allowed below, so any waiting shows.
  options.retry_pause_ms = 1000;
  QElapsedTimer timer;
  timer.start();
  auto lock = dorlix::acquire_singleton(options);
  ASSERT_TRUE(lock);
  EXPECT_LT(timer.elapsed(), 500) << "nobody held the lock: no hello, no waiting";
  auto server = dorlix::start_singleton_listener(*lock, [] {});
  // An answer at this path shows that the new socket has replaced the dead one; it is "no-sink"
  // because no key sink is installed here.
  EXPECT_EQ(dorlix::send_command("key up f8 2.000000", 2000, socket_path()), "no-sink");
  server.reset();
  dorlix::release_singleton(*lock);
}

TEST_F(SingletonLockInProcess, AStrangerOfAnotherUidChangesNothing) {
  const auto stranger = other_user();
  if (!stranger) GTEST_SKIP() << "needs root and the user dorlixrig or nobody";
  auto lock = dorlix::acquire_singleton(options);
  ASSERT_TRUE(lock);
  SinkRecord sink;
  sink.install();
  std::atomic<int> hellos{0};
  auto server = dorlix::start_singleton_listener(*lock, [&] { ++hellos; });
  // Only for this test: the folder and the socket reachable by anyone, so the uid check alone
  // stands between the stranger and the program.
  ::chmod(run.path().c_str(), 0755);
  ::chmod(socket_path().c_str(), 0666);
  const std::string path = socket_path().string();
  // The child has its own copy of memory, so a failed expectation or a counter there would not
  // reach the parent. It reports through its exit code, and the parent checks its own counters.
  const pid_t child = fork_as(*stranger, [&] {
    for (const char* line : {"DORLIX-SINGLETON-v1\n", "key down f8 1.000000\n"}) {
      const int fd = connect_unix(path);
      if (fd < 0) return 10;
      // Closed unread, maybe before the line went out: a broken pipe, an end of stream or a
      // reset, never an answer.
      if (::send(fd, line, std::strlen(line), MSG_NOSIGNAL) <= 0 && errno != EPIPE && errno != ECONNRESET) return 11;
      pollfd p{fd, POLLIN, 0};
      // The listener must close the connection within 3 s. poll reports a hang-up even though only
      // POLLIN is asked for, so 0 means the stranger was left waiting.
      if (::poll(&p, 1, 3000) <= 0) return 12;
      char byte;
      // One byte would already be an answer; 0 is the end of the stream and -1 a reset, and both
      // are fine.
      if (::recv(fd, &byte, 1, 0) > 0) return 13;
      ::close(fd);
    }
    return 0;
  });
  // Waiting first means both of the stranger's connections are over before the counters are read.
  EXPECT_EQ(wait_child(child), 0) << "10: no connection, 11: not sent, 12: left hanging, 13: answered";
  EXPECT_EQ(hellos.load(), 0);
  EXPECT_EQ(sink.count(), 0u);
  // The program still serves its own user.
  EXPECT_EQ(dorlix::send_command("key down f8 1.000000", 2000, socket_path()), "ok");
  // Exactly one, so the stranger's key has not slipped in late either.
  EXPECT_EQ(sink.count(), 1u);
  server.reset();
  dorlix::release_singleton(*lock);
}

TEST_F(SingletonLockInProcess, AnOlderVersionOnTheTcpPortIsAskedToLeaveOnlyWhenItIsOurs) {
  // Ours: a plain listener of this uid on a port of the test's own gets the 20-byte hello.
  {
    auto [listener, port] = listen_loopback();
    ASSERT_GE(listener, 0);
    options.legacy_port = port;
    // Nobody holds the lock file, so the lock is granted although the listener on the port stays
    // open: the older version is asked, but its port is not waited for.
    auto lock = dorlix::acquire_singleton(options);
    ASSERT_TRUE(lock);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the older version was never asked";
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Compares all that was sent until the other side closed: the 19 characters of the hello and
    // its line feed, nothing more.
    EXPECT_EQ(read_all(conn, 2000), std::string(dorlix::SINGLETON_HELLO));
    ::close(conn);
    ::close(listener);
    dorlix::release_singleton(*lock);
  }
  // Another user's: not even connected to.
  const auto stranger = other_user();
  if (!stranger) GTEST_SKIP() << "the other user's case needs root and the user dorlixrig or nobody";
  // One pipe brings the child's port number to the parent, the other tells the child when the
  // parent is done.
  int port_pipe[2];
  int done_pipe[2];
  ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done_pipe, O_CLOEXEC), 0);
  // The child must close its copy of done_pipe's write end, or its read below would never see the
  // end of the stream.
  const pid_t child = fork_as(*stranger, [&] {
    ::close(port_pipe[0]);
    ::close(done_pipe[1]);
    auto [listener, port] = listen_loopback();
    if (listener < 0 || ::write(port_pipe[1], &port, sizeof(port)) != sizeof(port)) return 20;
    char byte;
    // No byte is ever written: the read returns 0 when the parent closes its end.
    [[maybe_unused]] auto done = ::read(done_pipe[0], &byte, 1);  // until the parent is through
    pollfd p{listener, POLLIN, 0};
    // No waiting is needed: a connection made during the parent's attempt would already be queued
    // on the listener.
    return ::poll(&p, 1, 0) == 0 ? 0 : 21;
  });
  ::close(port_pipe[1]);
  ::close(done_pipe[0]);
  int port = 0;
  // Returns once the child is listening, so the attempt below cannot come too early. The parent
  // has closed its own write end, so a child that fails ends this read instead of blocking it.
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof(port)), (ssize_t)sizeof(port));
  options.legacy_port = port;
  auto lock = dorlix::acquire_singleton(options);
  // An EXPECT, so that after a failure the child is still released and waited for; this is why the
  // lock is tested again before its release.
  EXPECT_TRUE(lock);
  ::close(done_pipe[1]);
  EXPECT_EQ(wait_child(child), 0) << "20: no listener, 21: the other user's listener was connected to";
  ::close(port_pipe[0]);
  if (lock) dorlix::release_singleton(*lock);
}
