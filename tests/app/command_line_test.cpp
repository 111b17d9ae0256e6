/*
 * Runs the key and desktop commands twice over: in this process through `run_command_line`, and by
 * launching the built program as a child. Each case of a table may put up a target, a command
 * socket in a temporary folder, then sends the command and compares the exit code, the printed
 * text and what reached the target's sink. The server calls the sink while the test body reads the
 * results, so the kept commands sit behind a mutex. The sinks are set through free functions and
 * belong to no target, so targets live one at a time and each clears its sink when it goes.
 */
#include "app/command_line.h"

#include "app/singleton.h"
#include "socket_peers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

using dorlix::KeyAction;
using dorlix::KeyCommand;
using dorlix::test::listen_unix;
using dorlix::test::TempDir;

namespace {

// A running program as far as key commands go: the command socket in a folder of the test's
// own, answered as the program answers, by a handler of the test's or not at all, with the keys
// that reached the sink kept.
class KeyCommandTarget {
 public:
  // `program` answers through the real `answer_singleton_line`, `custom` needs the handler
  // argument, and `silent` listens but never replies.
  enum class Serve { program = 1, custom = 2, silent = 3 };
  // `custom` is used as given for `Serve::custom` and overwritten for `Serve::program`. `socket()`
  // can be called here because `dir_` is a member and already exists when the body runs.
  explicit KeyCommandTarget(Serve serve, bool with_sink, dorlix::CommandServer::Handler custom = {}) {
    fd_ = listen_unix(socket());
    if (with_sink) {
      // Set before the server starts, so the first line to arrive already finds the sink. It
      // captures `this`, which is why the destructor has to take it away again.
      dorlix::set_command_key_sink([this](const std::string& keys, KeyAction action, double t) {
        std::lock_guard lock(mutex_);
        keys_.push_back({keys, action, t});
      });
    }
    // The socket stays open with nobody answering, so the client must run into its own time limit
    // and not conclude that nothing is running.
    if (serve == Serve::silent) return;
    if (serve == Serve::program) {
      custom = [](const std::string& line) { return dorlix::answer_singleton_line(line, [] {}); };
    }
    server_ = std::make_unique<dorlix::CommandServer>(fd_, std::move(custom));
    server_->start();
  }
  ~KeyCommandTarget() {
    // The order matters: the server goes first, while the descriptor it works on is still open and
    // the sink it answers through still has an object behind it.
    server_.reset();
    ::close(fd_);
    // Left in place, the sink would keep a pointer to this destroyed object into the next case.
    // Clearing is done even when no sink was set.
    dorlix::set_command_key_sink({});
  }
  // The child process is told just the folder, through XDG_RUNTIME_DIR, so this file name has to
  // be the one the program itself looks for.
  std::filesystem::path socket() const { return dir_ / "dorlix.sock"; }
  // Returns a copy taken under the lock, so the caller can go through it without holding the
  // mutex.
  std::vector<KeyCommand> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  // Declared first, so it is destroyed last: the folder outlives the server and the socket in it.
  TempDir dir_;
  int fd_ = -1;
  // Members are destroyed in reverse order, so left to itself the server would outlive `mutex_`
  // and `keys_`, which the sink writes to. The explicit reset in the destructor prevents that.
  std::unique_ptr<dorlix::CommandServer> server_;
  std::mutex mutex_;
  std::vector<KeyCommand> keys_;
};

}  // namespace

// Calls `run_command_line` directly with a fixed time. A key that is handed over gives code 0 and
// no output, a failed hand-over gives 1, and wrong arguments give 2 with the usage text.
TEST(KeyCommandLine, HandsTheKeyOverOrSaysWhyNot) {
  using Serve = KeyCommandTarget::Serve;
  // What the command meets, one step wider than `Serve`: `none` builds no target at all, and
  // `refusing` is a custom handler that turns the key down.
  enum class Target { none = 0, program = 1, program_without_sink = 2, refusing = 3, silent = 4 };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Target target;
    // No value means the arguments were not a command, so the caller is to go on with a normal
    // start.
    std::optional<int> code;
    std::string err;  // a part of what was printed; empty: nothing printed
    // What the sink must have received; no value means it must have received nothing.
    std::optional<KeyCommand> delivered;
  };
  // One decimal more than what arrives: the stamp crosses the socket in microseconds, so
  // 1234.5678911 is expected as 1234.567891.
  const double t = 1234.5678911;
  // Just the beginning of the usage text, without its example in brackets; enough because stderr
  // is searched for it and not compared whole.
  const std::string usage = "Використання: dorlix --toggle | --cancel | --meeting | --key down|up КЛАВІШІ";
  // The wrong-argument cases run against a working target on purpose, so an empty sink shows that
  // nothing was sent. The 65 letters are refused for length. The line break in the control
  // character case would otherwise begin a second command on a socket that is read line by line.
  const Case cases[] = {
      {"key down", {"--key", "down", "f8"}, Target::program, 0, "", KeyCommand{"f8", KeyAction::down, 1234.567891}},
      {"key up of a named key",
       {"--key", "up", "right ctrl"},
       Target::program,
       0,
       "",
       KeyCommand{"right ctrl", KeyAction::up, 1234.567891}},
      {"chord",
       {"--key", "down", "ctrl+shift+d"},
       Target::program,
       0,
       "",
       KeyCommand{"ctrl+shift+d", KeyAction::down, 1234.567891}},
      {"nobody running", {"--key", "down", "f8"}, Target::none, 1, "Dorlix не запущений.\n", std::nullopt},
      {"nobody takes keys",
       {"--key", "down", "f8"},
       Target::program_without_sink,
       1,
       "Dorlix запущений, але зараз не приймає клавіші від робочого столу.\n",
       std::nullopt},
      {"key refused", {"--key", "up", "f8"}, Target::refusing, 1, "Dorlix не прийняв клавішу «f8».\n", std::nullopt},
      {"no answer", {"--key", "down", "f8"}, Target::silent, 1, "Dorlix не відповів за 2 с.\n", std::nullopt},
      {"no keys", {"--key", "down"}, Target::program, 2, usage, std::nullopt},
      {"bad action", {"--key", "press", "f8"}, Target::program, 2, usage, std::nullopt},
      {"one word too many", {"--key", "down", "f8", "f9"}, Target::program, 2, usage, std::nullopt},
      {"empty keys", {"--key", "down", ""}, Target::program, 2, usage, std::nullopt},
      {"keys too long", {"--key", "down", std::string(65, 'a')}, Target::program, 2, usage, std::nullopt},
      {"control character", {"--key", "down", "f8\nkey down f9"}, Target::program, 2, usage, std::nullopt},
      {"plain start", {}, Target::program, std::nullopt, "", std::nullopt},
      {"other arguments", {"-platform", "offscreen"}, Target::program, std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<KeyCommandTarget> target;
    switch (c.target) {
      case Target::none: break;
      case Target::program: target = std::make_unique<KeyCommandTarget>(Serve::program, true); break;
      case Target::program_without_sink: target = std::make_unique<KeyCommandTarget>(Serve::program, false); break;
      case Target::refusing:
        // The sink is set here too, but this handler never calls it, so no key may be recorded.
        target =
            std::make_unique<KeyCommandTarget>(Serve::custom, true, [](const std::string&) { return "bad-command"; });
        break;
      case Target::silent: target = std::make_unique<KeyCommandTarget>(Serve::silent, true); break;
    }
    // A folder with no socket in it, so the `none` case cannot reach a Dorlix that really runs on
    // this machine.
    TempDir empty;
    std::ostringstream out, err;
    const auto code = dorlix::run_command_line(c.args, t, out, err, target ? target->socket() : empty / "dorlix.sock");
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out.str(), "");
    if (c.err.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
    }
    if (!target) continue;
    const auto keys = target->keys();
    // ASSERT ends the whole test on a mismatch, which keeps `keys[0]` below from reading an empty
    // vector.
    ASSERT_EQ(keys.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    EXPECT_EQ(keys[0].keys, c.delivered->keys);
    EXPECT_EQ(keys[0].action, c.delivered->action);
    EXPECT_DOUBLE_EQ(keys[0].stamp_s, c.delivered->stamp_s);
  }
}

// The program itself, as a compositor bind runs it: the key goes out before anything else
// starts, stamped with the clock the running program reads.
TEST(KeyCommandLine, TheProgramSendsTheKeyWithItsStartTime) {
  // `code` also decides the delivery check: 0 means that one key arrived, anything else that none
  // did.
  struct Case {
    const char* name;
    bool running;
    QStringList args;
    int code;
    QString err;
  };
  const Case cases[] = {
      {"running", true, {"--key", "down", "f8"}, 0, ""},
      {"nobody running", false, {"--key", "down", "f8"}, 1, "Dorlix не запущений.\n"},
      {"bad arguments",
       true,
       {"--key", "sideways", "f8"},
       2,
       "Використання: dorlix --toggle | --cancel | --meeting | --key down|up КЛАВІШІ (наприклад: dorlix --key down "
       "f8)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<KeyCommandTarget> target;
    TempDir empty;
    if (c.running) target = std::make_unique<KeyCommandTarget>(KeyCommandTarget::Serve::program, true);
    // Both branches give a folder of the test's own, with a socket in it or without.
    const auto run_dir = target ? target->socket().parent_path() : empty.path();
    auto env = QProcessEnvironment::systemEnvironment();
    // The child finds the command socket through this variable, so it talks to the target and not
    // to the desktop session's own program.
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(run_dir.string()));
    // With DISPLAY unset, the command has to do its work without an X display.
    env.remove("DISPLAY");
    QProcess p;
    p.setProcessEnvironment(env);
    // Read before the start and again after the exit, so the two values enclose the moment the
    // child was started. This works across processes because both read the system's boot clock.
    const double before = dorlix::boot_clock_seconds();
    p.start(DORLIX_EXE, c.args);
    // False when the child did not start or still runs after 10 s; the exit code and the output
    // below would mean nothing then.
    ASSERT_TRUE(p.waitForFinished(10000));
    const double after = dorlix::boot_clock_seconds();
    EXPECT_EQ(p.exitCode(), c.code);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()), c.err);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()), "");
    if (!c.running) continue;
    const auto keys = target->keys();
    ASSERT_EQ(keys.size(), c.code == 0 ? 1u : 0u);
    if (keys.empty()) continue;
    EXPECT_EQ(keys[0].keys, "f8");
    EXPECT_EQ(keys[0].action, KeyAction::down);
    // A start time in 10 ms steps can lie up to 10 ms before the real one, and 1 ms more is left
    // as margin. With `before` at 50.018 and a start at 50.019, the stamp reads 50.01, which
    // passes the limit of 50.007.
    EXPECT_GE(keys[0].stamp_s, before - 0.011) << "the fork time, in 10 ms steps";
    EXPECT_LE(keys[0].stamp_s, after);
  }
}

namespace {

using dorlix::CommandOutcome;
using dorlix::DesktopCommand;

// A running program as far as `--toggle`, `--cancel` and `--meeting` go: answered as the program
// answers, with a desktop command sink that does `outcome` (or none), or by the test's own
// handler, or not at all; the commands that reached the sink kept.
class DesktopCommandTarget {
 public:
  // `program` and `program_without_sink` answer through the same handler and differ just in
  // whether a sink is set. `custom` needs the handler argument.
  enum class Serve { program = 1, program_without_sink = 2, custom = 3, silent = 4 };
  // `outcome` matters for `Serve::program` alone; the other kinds ignore it.
  DesktopCommandTarget(Serve serve, CommandOutcome outcome, dorlix::CommandServer::Handler custom = {}) {
    fd_ = listen_unix(socket());
    if (serve == Serve::program) {
      // `outcome` is captured by value, because the sink is called long after this constructor has
      // returned.
      dorlix::set_desktop_command_sink([this, outcome](DesktopCommand command) {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        return outcome;
      });
    }
    if (serve == Serve::silent) return;
    if (serve != Serve::custom) {
      custom = [](const std::string& line) { return dorlix::answer_singleton_line(line, [] {}); };
    }
    server_ = std::make_unique<dorlix::CommandServer>(fd_, std::move(custom));
    server_->start();
  }
  ~DesktopCommandTarget() {
    // Same order as in `KeyCommandTarget`: the server before the descriptor, the sink and the
    // members that the sink writes to.
    server_.reset();
    ::close(fd_);
    dorlix::set_desktop_command_sink({});
  }
  std::filesystem::path socket() const { return dir_ / "dorlix.sock"; }
  std::vector<DesktopCommand> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  TempDir dir_;
  int fd_ = -1;
  std::unique_ptr<dorlix::CommandServer> server_;
  std::mutex mutex_;
  std::vector<DesktopCommand> commands_;
};

}  // namespace

// Both streams are compared whole, so a line on the wrong stream or an extra line fails the case.
TEST(DesktopCommandLine, PrintsOneLineForWhatTheProgramDid) {
  using Serve = DesktopCommandTarget::Serve;
  // `older_version` stands for a program that answers a command it does not know with an empty
  // line.
  enum class Target { none = 0, program = 1, without_sink = 2, older_version = 3, silent = 4 };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Target target;
    CommandOutcome outcome;  // what the program's sink does
    int code;
    std::string out;  // the whole of what each stream got
    std::string err;
    // Independent of `code`: a command that the program turns down, such as `--toggle` with a busy
    // microphone, still reaches the sink and still exits with 1.
    std::optional<DesktopCommand> delivered;
  };
  const std::string usage =
      "Використання: dorlix --toggle | --cancel | --meeting | --key down|up КЛАВІШІ (наприклад: dorlix --key down f8)\n";
  const auto toggle = DesktopCommand::toggle;
  const auto cancel = DesktopCommand::cancel;
  const auto meeting = DesktopCommand::meeting;
  // Code 0 goes with a line on stdout, codes 1 and 2 with a line on stderr. Having nothing to
  // cancel counts as success. Where no sink is set, the outcome is left as `{}` and plays no part.
  // The two usage cases carry an outcome that would print a success line if the command were sent
  // after all.
  const Case cases[] = {
      {"dictation starts",
       {"--toggle"},
       Target::program,
       CommandOutcome::dictation_started,
       0,
       "● Пишу диктування. Ще раз dorlix --toggle — зупинити й вставити текст.\n",
       "",
       toggle},
      {"dictation stops",
       {"--toggle"},
       Target::program,
       CommandOutcome::dictation_stopped,
       0,
       "■ Запис зупинено, розпізнаю текст.\n",
       "",
       toggle},
      {"held key records",
       {"--toggle"},
       Target::program,
       CommandOutcome::microphone_busy,
       1,
       "",
       "⚠ Мікрофон ще пише запис із клавіші — диктування не почато.\n",
       toggle},
      {"meeting records",
       {"--toggle"},
       Target::program,
       CommandOutcome::meeting_records,
       1,
       "",
       "⚠ Іде запис зустрічі — зупини зустріч і диктуй знову.\n",
       toggle},
      {"cancelled", {"--cancel"}, Target::program, CommandOutcome::cancelled, 0, "× Запис скасовано\n", "", cancel},
      {"nothing to cancel",
       {"--cancel"},
       Target::program,
       CommandOutcome::nothing_to_cancel,
       0,
       "Нічого скасовувати: запис не йде.\n",
       "",
       cancel},
      {"meeting starts",
       {"--meeting"},
       Target::program,
       CommandOutcome::meeting_starting,
       0,
       "● Починаю запис зустрічі.\n",
       "",
       meeting},
      {"meeting stops",
       {"--meeting"},
       Target::program,
       CommandOutcome::meeting_stopping,
       0,
       "■ Зупиняю запис зустрічі, готую транскрипт.\n",
       "",
       meeting},
      {"meeting still starting",
       {"--meeting"},
       Target::program,
       CommandOutcome::meeting_still_starting,
       1,
       "",
       "⚠ Зустріч ще починається — спробуй за мить.\n",
       meeting},
      {"meeting without windows",
       {"--meeting"},
       Target::program,
       CommandOutcome::meeting_needs_windows,
       1,
       "",
       "⚠ Запис зустрічі потребує вікон (show_overlay вимкнено).\n",
       meeting},
      {"program still starting",
       {"--toggle"},
       Target::without_sink,
       {},
       1,
       "",
       "Dorlix ще запускається — спробуй за мить.\n",
       std::nullopt},
      {"older version",
       {"--meeting"},
       Target::older_version,
       {},
       1,
       "",
       "Запущений Dorlix не знає команди --meeting — онови його або перезапусти.\n",
       std::nullopt},
      {"nobody running", {"--toggle"}, Target::none, {}, 1, "", "Dorlix не запущений.\n", std::nullopt},
      {"no answer", {"--cancel"}, Target::silent, {}, 1, "", "Dorlix не відповів за 2 с.\n", std::nullopt},
      {"a word after",
       {"--toggle", "now"},
       Target::program,
       CommandOutcome::dictation_started,
       2,
       "",
       usage,
       std::nullopt},
      {"two commands",
       {"--meeting", "--cancel"},
       Target::program,
       CommandOutcome::meeting_starting,
       2,
       "",
       usage,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DesktopCommandTarget> target;
    switch (c.target) {
      case Target::none: break;
      case Target::program: target = std::make_unique<DesktopCommandTarget>(Serve::program, c.outcome); break;
      case Target::without_sink:
        target = std::make_unique<DesktopCommandTarget>(Serve::program_without_sink, c.outcome);
        break;
      case Target::older_version:
        target = std::make_unique<DesktopCommandTarget>(Serve::custom, c.outcome,
                                                        [](const std::string&) { return std::string(); });
        break;
      case Target::silent: target = std::make_unique<DesktopCommandTarget>(Serve::silent, c.outcome); break;
    }
    TempDir empty;
    std::ostringstream out, err;
    // The start time is passed as 0, since no stamp is checked for these commands.
    const auto code = dorlix::run_command_line(c.args, 0, out, err, target ? target->socket() : empty / "dorlix.sock");
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    if (!target) continue;
    const auto commands = target->commands();
    // Exactly one, so a command sent twice fails as well; for a toggle the second would undo the
    // first.
    ASSERT_EQ(commands.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(commands[0], *c.delivered);
    }
  }
}

// The program itself, as a desktop shortcut runs it: the line goes to the right stream.
TEST(DesktopCommandLine, TheProgramAnswersBeforeStartingAnything) {
  struct Case {
    const char* name;
    bool running;
    QStringList args;
    int code;
    QString out;
    QString err;
  };
  // The running target always reports `dictation_stopped`, so the case that succeeds has to be a
  // `--toggle` with that line.
  const Case cases[] = {
      {"running", true, {"--toggle"}, 0, "■ Запис зупинено, розпізнаю текст.\n", ""},
      {"nobody running", false, {"--meeting"}, 1, "", "Dorlix не запущений.\n"},
      {"bad arguments",
       true,
       {"--cancel", "all"},
       2,
       "",
       "Використання: dorlix --toggle | --cancel | --meeting | --key down|up КЛАВІШІ (наприклад: dorlix --key down "
       "f8)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DesktopCommandTarget> target;
    TempDir empty;
    if (c.running) {
      target = std::make_unique<DesktopCommandTarget>(DesktopCommandTarget::Serve::program,
                                                      CommandOutcome::dictation_stopped);
    }
    auto env = QProcessEnvironment::systemEnvironment();
    // Points the child at the target's folder, or at an empty one where it must find nobody
    // running.
    env.insert("XDG_RUNTIME_DIR",
               QString::fromStdString((target ? target->socket().parent_path() : empty.path()).string()));
    env.remove("DISPLAY");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(DORLIX_EXE, c.args);
    // Ends the test when the child hangs or never started, before its exit code and output are
    // read.
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), c.code);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()), c.out);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()), c.err);
    if (target) {
      // Wrong arguments are sent to a running target, so a count of 0 shows that the child refused
      // them by itself.
      EXPECT_EQ(target->commands().size(), c.code == 0 ? 1u : 0u);
    }
  }
}
