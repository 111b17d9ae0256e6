/*
 * Turns the program's arguments into one command for the running Dorlix, sends it over the command
 * socket, and reports the answer as a line of text and an exit code. run_command_line is the way
 * in: it hands toggle, cancel and meeting to run_desktop_command and deals with --key itself, and
 * both paths use exchange_failed before they look at the answer. The two clock functions count
 * seconds from boot, the scale that process start times use.
 */
#include "app/command_line.h"

#include "app/singleton.h"
#include "platform/command_socket.h"

#include <time.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <utility>

namespace dorlix {
namespace {

// Used for desktop commands as well as keys. The message in exchange_failed spells out the 2
// seconds, so change both together.
constexpr int KEY_TIMEOUT_MS = 2000;

// Exit code 2 marks wrong arguments; a command that could not be carried out gives 1.
int usage(std::ostream& err) {
  err << "Використання: dorlix --toggle | --cancel | --meeting | --key down|up КЛАВІШІ "
         "(наприклад: dorlix --key down f8)"
      << std::endl;
  return 2;
}

constexpr std::pair<std::string_view, DesktopCommand> COMMAND_ARGS[] = {
    {"--toggle", DesktopCommand::toggle},
    {"--cancel", DesktopCommand::cancel},
    {"--meeting", DesktopCommand::meeting},
};

struct OutcomeText {
  CommandOutcome outcome;
  bool done;  // exit code 0, the line on standard output
  const char* line;
};

// An outcome without a row here falls through to the "unknown command" message in
// run_desktop_command, so a new CommandOutcome needs its own row.
constexpr OutcomeText OUTCOME_TEXTS[] = {
    {CommandOutcome::dictation_started, true, "● Пишу диктування. Ще раз dorlix --toggle — зупинити й вставити текст."},
    {CommandOutcome::dictation_stopped, true, "■ Запис зупинено, розпізнаю текст."},
    {CommandOutcome::microphone_busy, false, "⚠ Мікрофон ще пише запис із клавіші — диктування не почато."},
    {CommandOutcome::meeting_records, false, "⚠ Іде запис зустрічі — зупини зустріч і диктуй знову."},
    {CommandOutcome::cancelled, true, "× Запис скасовано"},
    {CommandOutcome::nothing_to_cancel, true, "Нічого скасовувати: запис не йде."},
    {CommandOutcome::meeting_starting, true, "● Починаю запис зустрічі."},
    {CommandOutcome::meeting_stopping, true, "■ Зупиняю запис зустрічі, готую транскрипт."},
    {CommandOutcome::meeting_still_starting, false, "⚠ Зустріч ще починається — спробуй за мить."},
    {CommandOutcome::meeting_needs_windows, false, "⚠ Запис зустрічі потребує вікон (show_overlay вимкнено)."},
};

// Nothing to print when the exchange went through; else the exit code after the line.
std::optional<int> exchange_failed(const CommandExchange& exchange, std::ostream& err) {
  // sent is tested first, so "not running" and "did not answer in time" stay separate messages.
  // Once nullopt is returned the answer holds a value, which lets the callers dereference it
  // unchecked.
  if (!exchange.sent) {
    err << "Dorlix не запущений." << std::endl;
    return 1;
  }
  if (!exchange.answer) {
    err << "Dorlix не відповів за 2 с." << std::endl;
    return 1;
  }
  return std::nullopt;
}

int run_desktop_command(std::string_view arg, DesktopCommand command, std::ostream& out, std::ostream& err,
                        const std::filesystem::path& socket) {
  CommandExchange exchange;
  // The default path is worked out inside the try too, so an exception from either call ends as a
  // message and exit code 1.
  try {
    exchange = exchange_command(std::string(desktop_command_line(command)), KEY_TIMEOUT_MS,
                                socket.empty() ? command_socket_path() : socket);
  } catch (const std::exception& e) {
    err << e.what() << std::endl;
    return 1;
  }
  if (auto code = exchange_failed(exchange, err)) return *code;
  // Tested before the outcome words: the program answered, but nothing in it takes desktop
  // commands yet.
  if (*exchange.answer == "no-sink") {
    err << "Dorlix ще запускається — спробуй за мить." << std::endl;
    return 1;
  }
  if (const auto outcome = parse_outcome_word(*exchange.answer)) {
    // done picks both the stream and the code: cancelled prints to out and gives 0,
    // microphone_busy prints to err and gives 1.
    for (const OutcomeText& text : OUTCOME_TEXTS) {
      if (text.outcome != *outcome) continue;
      (text.done ? out : err) << text.line << std::endl;
      return text.done ? 0 : 1;
    }
  }
  // An older version answers what it does not know with an empty line.
  err << "Запущений Dorlix не знає команди " << arg << " — онови його або перезапусти." << std::endl;
  return 1;
}

}  // namespace

double boot_clock_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Falls back to the present moment whenever the start time can't be read, so callers get a usable
// number either way. The result is only as fine as one tick: 123456 ticks at 100 per second give
// 1234.56.
double process_started_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields after the last ')' do not.
  const auto close = stat.rfind(')');
  const long ticks_per_s = ::sysconf(_SC_CLK_TCK);
  if (close == std::string::npos || ticks_per_s <= 0) return boot_clock_seconds();
  // The text after the parenthesis starts with field 3, which is why the count below begins at 3
  // and not 1.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Fields 3 to 22: the state first, the start time (ticks since boot) twentieth.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i != 22) continue;
    try {
      return static_cast<double>(std::stoull(field)) / static_cast<double>(ticks_per_s);
    } catch (const std::exception&) {
      break;
    }
  }
  return boot_clock_seconds();
}

// nullopt means the arguments are not a command for the running program, and the caller decides
// what happens next; a number is the exit code to finish with.
std::optional<int> run_command_line(const std::vector<std::string>& args, double started_s, std::ostream& out,
                                    std::ostream& err, const std::filesystem::path& socket) {
  if (args.empty()) return std::nullopt;
  for (const auto& [arg, command] : COMMAND_ARGS) {
    if (args.front() != arg) continue;
    if (args.size() != 1) return usage(err);
    return run_desktop_command(arg, command, out, err, socket);
  }
  if (args.front() != "--key") return std::nullopt;
  // The size test must stay first: it is what keeps args[1] and args[2] in range.
  if (args.size() != 3 || (args[1] != "down" && args[1] != "up") || !valid_command_keys(args[2])) return usage(err);
  // The stamp is the started_s passed in, not the time of sending, so a delay before this point
  // doesn't shift it.
  const KeyCommand command{args[2], args[1] == "down" ? KeyAction::down : KeyAction::up, started_s};
  CommandExchange exchange;
  try {
    exchange =
        exchange_command(format_key_command(command), KEY_TIMEOUT_MS, socket.empty() ? command_socket_path() : socket);
  } catch (const std::exception& e) {  // an unsafe runtime folder: its text says what to do
    err << e.what() << std::endl;
    return 1;
  }
  if (auto code = exchange_failed(exchange, err)) return code;
  // A key that was taken prints nothing; any answer other than "ok" and "no-sink", an empty one
  // included, is reported as a refused key.
  if (*exchange.answer == "ok") return 0;
  if (*exchange.answer == "no-sink") {
    err << "Dorlix запущений, але зараз не приймає клавіші від робочого столу." << std::endl;
  } else {
    err << "Dorlix не прийняв клавішу «" << command.keys << "»." << std::endl;
  }
  return 1;
}

}  // namespace dorlix
