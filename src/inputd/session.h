#pragma once

#include <sys/types.h>

#include <string>

namespace dorlix::inputd {

// Who sits at seat0 right now, as logind tells it.
struct SeatState {
  bool known = false;   // logind answered and seat0 has an active session
  uid_t uid = 0;        // that session's user
  bool active = false;  // the session is active and not locked
  std::string problem;  // why `known` is false, for the log
};

// Asks logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) with a short timeout, so a
// hung logind never stalls the keys.
SeatState query_seat0();

}  // namespace dorlix::inputd
