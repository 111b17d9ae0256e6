/*
 * Names the Linux platform for packages by mapping the kernel's machine name to Debian's
 * architecture name.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>

#include <map>

namespace dorlix {

bool is_macos() { return false; }

std::string debian_arch(std::string_view machine) {
  static const std::map<std::string_view, std::string_view> names = {
      {"x86_64", "amd64"},    {"amd64", "amd64"},     {"aarch64", "arm64"}, {"arm64", "arm64"},  {"i386", "i386"},
      {"i486", "i386"},       {"i586", "i386"},       {"i686", "i386"},     {"armv7l", "armhf"}, {"armv6l", "armel"},
      {"ppc64le", "ppc64el"}, {"riscv64", "riscv64"}, {"s390x", "s390x"},
  };
  auto it = names.find(machine);
  // A machine name missing from the table is passed through unchanged.
  return std::string(it == names.end() ? machine : it->second);
}

std::string package_platform() {
  utsname info{};
  ::uname(&info);
  // A kernel reporting x86_64 gives "linux-amd64", one reporting armv7l "linux-armhf".
  return "linux-" + debian_arch(info.machine);
}

}  // namespace dorlix
