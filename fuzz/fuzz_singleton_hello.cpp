// What a peer may send to the command socket: one line, read once, then the hello, a key
// command, a desktop command (toggle, cancel, meeting) or nothing. A socket pair stands in for the accepted connection, so the real read is
// exercised.
#include "app/singleton.h"
#include "fuzz_checks.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

using namespace dorlix;
using namespace dorlix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  // Far below the socket's buffer, so the write never waits for a reader.
  const std::string_view sent = as_text(data, std::min<std::size_t>(size, 4096));
  std::size_t written = 0;
  while (written < sent.size()) {
    const ssize_t n = ::write(pair[0], sent.data() + written, sent.size() - written);
    FUZZ_CHECK(n > 0);
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[0], SHUT_WR);
  const auto line = read_command_line(pair[1], 1000);
  ::close(pair[0]);
  ::close(pair[1]);

  // A line is what came before the first line feed, and never longer than the limit.
  const auto end = sent.find('\n');
  FUZZ_CHECK(line.has_value() == (end != std::string_view::npos && end <= COMMAND_LINE_MAX));
  if (!line) return 0;
  FUZZ_CHECK(*line == sent.substr(0, end));

  int hellos = 0;
  set_command_key_sink({});
  set_desktop_command_sink({});
  const std::string answer = answer_singleton_line(*line, [&] { ++hellos; });
  FUZZ_CHECK(hellos == (*line + "\n" == SINGLETON_HELLO ? 1 : 0));
  const auto key = parse_key_command(*line);
  const auto command = parse_desktop_command(*line);
  // Without sinks, every command a program would act on is answered as untaken, and only those.
  FUZZ_CHECK(!(key && command));
  FUZZ_CHECK((answer == "no-sink") == (key.has_value() || command.has_value()));
  if (command) FUZZ_CHECK(desktop_command_line(*command) == *line);
  if (key) {
    FUZZ_CHECK(valid_command_keys(key->keys));
    FUZZ_CHECK(valid_utf8(key->keys));
    // What the sender writes for a parsed command reads back the same.
    const auto again = parse_key_command(format_key_command(*key));
    FUZZ_CHECK(again && again->keys == key->keys && again->action == key->action);
    FUZZ_CHECK(std::fabs(again->stamp_s - key->stamp_s) <= 1e-6 * std::max(1.0, key->stamp_s));
  }
  return 0;
}
