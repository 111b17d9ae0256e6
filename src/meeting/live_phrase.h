#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace dorlix {

// One role's phrase as the live service builds it: interim words, committed segments and the
// end of the phrase. Pure, so that every frame the service may send can be thrown at it.
class LivePhrase {
 public:
  using Emit = std::function<void(double time, const std::string& text)>;

  // Reads one text frame; skips anything that is not a usable result. `now` is wall-clock
  // seconds at its arrival.
  void take(std::string_view frame, double now, const Emit& on_partial, const Emit& on_final);
  // The committed text and its time, leaving the phrase empty.
  std::pair<double, std::string> take_pending();
  const std::string& utter() const { return utter_; }
  double utter_ts() const { return utter_ts_; }

 private:
  std::string utter_;
  double utter_ts_ = 0;
};

}  // namespace dorlix
