#pragma once

#include "platform/key_listener.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorlix {

// Puts the key reports of compositor binds back in order. Each press and each release runs its
// own short-lived process, and two of them can reach the program in either order; each report
// carries the monotonic time its process started.
//
// Per key combination: a report that changes the state (down while up, up while down) passes
// at once. One that does not (an up before its down, a down before the previous up) is held
// for `hold_s`; when the missing report arrives, the two pass in time order. A held report that
// still makes no sense then, or that nobody pairs in time, is dropped: a second down with no up
// between is a repeat, an up with no down has nothing to release. A down older than an up that
// was already dropped is a tap whose reports crossed late: both pass.
class KeyEventOrderer {
 public:
  struct Event {
    std::string keys;
    KeyAction action = KeyAction::down;
    double stamp_s = 0;  // the report's own time; 0 for releases the listener makes up
    bool operator==(const Event& other) const { return keys == other.keys && action == other.action; }
  };

  explicit KeyEventOrderer(double hold_s = 0.150) : hold_s_(hold_s) {}

  // `stamp_s` is the report's own time, `now_s` its arrival on the same clock.
  std::vector<Event> feed(const std::string& keys, KeyAction action, double stamp_s, double now_s);
  // Ups for every combination still down, which are then forgotten: the compositor that would
  // have reported their release went away.
  std::vector<Event> release_all();

 private:
  struct Report {
    KeyAction action = KeyAction::down;
    double stamp_s = 0;
    double arrived_s = 0;
  };
  struct State {
    bool down = false;
    std::optional<Report> held;
    std::optional<double> dropped_up_s;
  };

  // Passes the report when it changes the state; false otherwise.
  bool apply(const std::string& keys, State& state, const Report& report, std::vector<Event>& out);

  double hold_s_;
  std::map<std::string, State> states_;
};

}  // namespace dorlix
