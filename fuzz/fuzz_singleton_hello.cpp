// What a stranger may send to the single-instance port: only the hello, read once, ends us.
// A socket pair stands in for the accepted connection, so the real read is exercised.
#include "app/singleton.h"
#include "fuzz_checks.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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

  const bool hello = read_hello(pair[1]);
  ::close(pair[0]);
  ::close(pair[1]);
  // One read takes at most the hello's length; those bytes must be the hello exactly.
  FUZZ_CHECK(hello == (sent.substr(0, SINGLETON_HELLO.size()) == SINGLETON_HELLO));
  return 0;
}
