/*
 * Pairs down and up reports per key combination and returns the events that may pass, in order.
 * feed() first lets an overdue held report go, then tries the new one alone or together with the
 * held one; apply() decides whether a report changes the state. There is no timer, so a held
 * report expires only when the next one for its combination arrives.
 */
#include "platform/linux/key_event_orderer.h"

#include <utility>

namespace dorlix {
namespace {
// Reports come only from our own binds; a flood of made-up combinations must not grow the map.
constexpr std::size_t STATES_MAX = 256;
}  // namespace

bool KeyEventOrderer::apply(const std::string& keys, State& state, const Report& report, std::vector<Event>& out) {
  if (report.action == KeyAction::down && !state.down) {
    out.push_back({keys, KeyAction::down, report.stamp_s});
    // Example: an up stamped 1.05 was dropped, then its down stamped 1.00 arrives. Both pass and
    // the state stays up; otherwise the key would hang down.
    if (state.dropped_up_s && report.stamp_s < *state.dropped_up_s) {
      out.push_back({keys, KeyAction::up, *state.dropped_up_s});
    } else {
      state.down = true;
    }
    state.dropped_up_s.reset();
    return true;
  }
  if (report.action == KeyAction::up && state.down) {
    out.push_back({keys, KeyAction::up, report.stamp_s});
    state.down = false;
    return true;
  }
  return false;
}

std::vector<KeyEventOrderer::Event> KeyEventOrderer::feed(const std::string& keys, KeyAction action, double stamp_s,
                                                          double now_s) {
  if (states_.size() >= STATES_MAX && !states_.count(keys)) {
    // Only idle entries go. One that is down or holds a report is still needed, so the map can
    // exceed the limit.
    std::erase_if(states_, [](const auto& entry) { return !entry.second.down && !entry.second.held; });
  }
  State& state = states_[keys];
  std::vector<Event> out;
  auto drop = [&state](const Report& report) {
    if (report.action == KeyAction::up) state.dropped_up_s = report.stamp_s;
  };
  if (state.held && now_s - state.held->arrived_s > hold_s_) {
    drop(*state.held);
    state.held.reset();
  }
  const Report report{action, stamp_s, now_s};
  if (!state.held) {
    if (!apply(keys, state, report, out)) state.held = report;
    return out;
  }
  Report first = *state.held;
  Report second = report;
  state.held.reset();
  const bool swap =
      second.stamp_s < first.stamp_s || (second.stamp_s == first.stamp_s && second.action == KeyAction::down);
  // On equal stamps a down goes first, so that a tap with both at 2.0 comes out as down, up.
  if (swap) std::swap(first, second);
  if (!apply(keys, state, first, out)) drop(first);
  // The later report may still lack its partner, so it waits on, counted from its own arrival.
  if (!apply(keys, state, second, out)) state.held = second;
  return out;
}

std::vector<KeyEventOrderer::Event> KeyEventOrderer::release_all() {
  std::vector<Event> out;
  for (const auto& [keys, state] : states_) {
    if (state.down) out.push_back({keys, KeyAction::up});
  }
  states_.clear();
  return out;
}

}  // namespace dorlix
