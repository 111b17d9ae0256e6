/*
 * Turns key events from the helper into down and up callbacks for the keys that the hotkey
 * bindings name. plan_watch() translates bindings into key codes; start() sends them as a watch
 * line and plans again when the helper refuses a code. Events then come through the client's sink
 * into Core::handle(), which tracks the keys that are down and passes changes to on_key. A change
 * of the recording state makes a new plan, sent only if its text differs. One recursive mutex
 * guards the bindings, the plan in force and the held keys.
 */
#include "platform/linux/inputd_client.h"

#include "core/log.h"
#include "inputd/protocol.h"
#include "platform/linux/inputd_wire.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace dorlix {
namespace {

using inputd_wire::parse_int;
using inputd_wire::words_of;

// Dorlix key names and their codes in linux/input-event-codes.h.
const std::map<std::string, std::vector<int>>& key_code_table() {
  // Allocated once and not deleted, so lookups stay valid even while other statics are destroyed
  // at exit. A name without a side lists both keys: "ctrl" gives 29 and 97.
  static const auto* table = new std::map<std::string, std::vector<int>>{
      {"esc", {1}},
      {"backspace", {14}},
      {"tab", {15}},
      {"enter", {28}},
      {"left ctrl", {29}},
      {"right ctrl", {97}},
      {"ctrl", {29, 97}},
      {"left shift", {42}},
      {"right shift", {54}},
      {"shift", {42, 54}},
      {"left alt", {56}},
      {"right alt", {100}},
      {"alt", {56, 100}},
      {"left windows", {125}},
      {"right windows", {126}},
      {"windows", {125, 126}},
      {"menu", {127}},
      {"space", {57}},
      {"caps lock", {58}},
      {"num lock", {69}},
      {"scroll lock", {70}},
      {"print screen", {99}},
      {"home", {102}},
      {"page up", {104}},
      {"end", {107}},
      {"page down", {109}},
      {"insert", {110}},
      {"delete", {111}},
      {"pause", {119}},
      {"f1", {59}},
      {"f2", {60}},
      {"f3", {61}},
      {"f4", {62}},
      {"f5", {63}},
      {"f6", {64}},
      {"f7", {65}},
      {"f8", {66}},
      {"f9", {67}},
      {"f10", {68}},
      {"f11", {87}},
      {"f12", {88}},
  };
  return *table;
}

// Letters and digits in the order of their rows, for the refusal notice rather than for watching.
int character_code(char c) {
  // Each row's codes are consecutive, so a code is the row's first plus the position: 'e' is at
  // index 2 of ROW_Q and gives 16 + 2 = 18. Upper case and other characters give 0, which no row
  // can produce.
  static constexpr std::string_view ROW_DIGITS = "1234567890";  // 2..11
  static constexpr std::string_view ROW_Q = "qwertyuiop";       // 16..25
  static constexpr std::string_view ROW_A = "asdfghjkl";        // 30..38
  static constexpr std::string_view ROW_Z = "zxcvbnm";          // 44..50
  for (const auto& [row, first] :
       {std::pair{ROW_DIGITS, 2}, std::pair{ROW_Q, 16}, std::pair{ROW_A, 30}, std::pair{ROW_Z, 44}}) {
    if (const auto at = row.find(c); at != std::string_view::npos) return first + static_cast<int>(at);
  }
  return 0;
}

// A set iterates in sorted order, so the text does not depend on how the keys were entered: shift
// and ctrl give "ctrl + shift".
std::string joined_keys(const std::set<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "" : " + ") + key;
  return out;
}

// What to bind in the desktop's own shortcuts instead of a key the helper will not watch.
std::string command_for(const std::string& binding) {
  if (binding == "meeting") return "dorlix --meeting";
  if (binding == "cancel") return "dorlix --cancel";
  return "dorlix --toggle";
}

// One reading of the bindings: what to ask the helper for and how to name what comes back. The
// pointers in `refused` borrow from the bindings given to plan_watch().
struct WatchPlan {
  std::map<int, std::vector<std::string>> names;  // watched code -> the key names it reports
  std::vector<const HotkeyBinding*> refused;      // hotkeys (not cancel) the helper cannot watch
  bool any_hotkey = false;
  bool any_hotkey_watched = false;

  // The map is sorted by code, so equal sets of codes give equal text. resend() relies on that
  // when it compares the line with the last one sent.
  std::string line() const {
    std::string out(inputd::CMD_WATCH);
    for (const auto& entry : names) out += " " + std::to_string(entry.first);
    return out;
  }
};

// A binding is watched as a whole or not at all: one key without a usable code leaves it out. The
// "cancel" binding is special: its keys are listed only while recording, and it counts neither as
// a hotkey nor as refused.
WatchPlan plan_watch(const HotkeyBindings& bindings, bool recording, const std::set<int>& refused_codes) {
  WatchPlan plan;
  for (const HotkeyBinding& binding : bindings) {
    if (binding.keys.empty()) continue;
    const bool cancel = binding.name == "cancel";
    // Set before the keys are checked, so that start() can tell "no hotkeys configured" from
    // "hotkeys configured, none watchable".
    if (!cancel) plan.any_hotkey = true;
    std::vector<std::pair<int, std::string>> codes;
    bool watchable = true;
    for (const std::string& key : binding.keys) {
      std::vector<int> key_codes = inputd_key_codes(key);
      // One-character names are not in the table. The code found here must still pass the checks
      // below like any other.
      if (key_codes.empty() && key.size() == 1) {
        if (const int code = character_code(key[0])) key_codes = {code};
      }
      if (key_codes.empty()) watchable = false;
      for (const int code : key_codes) {
        // Two filters: the local rule and the codes the helper turned down earlier. A name with
        // two codes needs both, so a refused 97 also rules out a binding with "ctrl", though 29
        // was accepted.
        if (!inputd::key_allowed(code) || refused_codes.count(code)) watchable = false;
        codes.emplace_back(code, key);
      }
    }
    if (!watchable) {
      if (!cancel) plan.refused.push_back(&binding);
      logger(LOG_KBD)->warn("{}: hotkey '{}' ({}) cannot be watched", INPUTD_BACKEND, binding.name,
                            joined_keys(binding.keys));
      continue;
    }
    if (cancel && !recording) continue;
    for (const auto& [code, name] : codes) {
      // The limit counts distinct codes. A code already in the plan takes a further name even when
      // the list is full.
      if (!plan.names.count(code) && plan.names.size() >= static_cast<std::size_t>(inputd::MAX_WATCH)) {
        logger(LOG_KBD)->warn("{}: more than {} keys; {} is not watched", INPUTD_BACKEND, inputd::MAX_WATCH, name);
        continue;
      }
      // Bindings may share a code under different names: "ctrl" in one and "left ctrl" in another
      // both end up under 29. The search keeps a name used by two bindings from being reported
      // twice per press.
      auto& names = plan.names[code];
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (!cancel) plan.any_hotkey_watched = true;
  }
  return plan;
}

// A thin handle over Core, which holds the state. Callbacks given to the client keep only weak
// pointers to Core, so one that fires after the listener is gone does nothing.
class InputdKeyListener final : public PlatformKeyListener {
 public:
  InputdKeyListener(std::shared_ptr<InputdClient> client, Callback on_key,
                    std::function<void(const std::string&)> on_lost)
      : core_(std::make_shared<Core>(std::move(client), std::move(on_key), std::move(on_lost))) {}
  ~InputdKeyListener() override { stop(); }

  // Only stores the bindings. The helper learns of them when start() or resend() makes the next
  // plan.
  void set_bindings(const HotkeyBindings& bindings) override {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    core_->bindings = bindings;
  }

  void start() override {
    // The flag is set before the attempt and not cleared by stop(), so a listener whose start
    // failed cannot be started again either; make a new one.
    if (started_) throw std::logic_error("dorlix-inputd listener started twice");
    started_ = true;
    core_->start();
  }

  // May be called repeatedly, and the destructor calls it again: Core::stop() trades its flag and
  // token for empty values, so a later call finds nothing to do.
  void stop() override { core_->stop(); }
  bool running() const override { return core_->running; }
  void set_recording(bool recording) override { core_->set_recording(recording); }
  std::string backend_name() const override { return std::string(INPUTD_BACKEND); }
  bool refresh_periodically() const override { return false; }

 private:
  // Must be owned by a shared_ptr, since start() and resend() call shared_from_this().
  struct Core : std::enable_shared_from_this<Core> {
    Core(std::shared_ptr<InputdClient> c, Callback k, std::function<void(const std::string&)> l)
        : client(std::move(c)), on_key(std::move(k)), on_lost(std::move(l)) {}

    std::shared_ptr<InputdClient> client;
    Callback on_key;
    std::function<void(const std::string&)> on_lost;

    // Everything below. Recursive: the key callback may start a recording, which re-sends the list.
    std::recursive_mutex mutex;
    HotkeyBindings bindings;
    // Codes the helper refused. They are kept for the life of Core, so later plans leave them out
    // from the beginning.
    std::set<int> refused_codes;
    // Code to names for the list in force; handle() ignores codes that are not in it.
    std::map<int, std::vector<std::string>> watched;
    // Codes reported down and not yet up.
    std::set<int> held;
    std::string sent;  // the last watch line
    bool recording = false;
    // Token from set_sink(), 0 when there is nothing to clear.
    int sink = 0;
    // Atomic because running() reads it and stop() changes it without the mutex.
    std::atomic<bool> running{false};

    void start() {
      try {
        client->connect();
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string(INPUTD_BACKEND) + ": " + e.what());
      }
      // Core owns the client, so a strong pointer kept in the client's sink would make a cycle and
      // neither would be freed.
      std::weak_ptr<Core> weak = shared_from_this();
      {
        // Events handled on another thread wait here until the token is stored.
        std::lock_guard<std::recursive_mutex> lock(mutex);
        sink = client->set_sink([weak](const InputdEvent& event) {
          if (auto self = weak.lock()) self->handle(event);
        });
      }
      // Each refusal names one code; a list of eight refused ones at most.
      for (int round = 0; round <= inputd::MAX_WATCH; ++round) {
        // Planned anew each round: a code refused in the last one now takes its whole binding out
        // of the list.
        WatchPlan plan;
        {
          std::lock_guard<std::recursive_mutex> lock(mutex);
          plan = plan_watch(bindings, recording, refused_codes);
        }
        // Without hotkeys the start goes on. With hotkeys of which none can be watched it fails,
        // but first tells the user what to set up instead.
        if (plan.any_hotkey && !plan.any_hotkey_watched) {
          tell_refused(plan);
          fail("the helper watches none of the hotkeys");
        }
        const std::string line = plan.line();
        // The mutex is free during the request, so handle() is not blocked on another thread while
        // the answer is awaited.
        const std::optional<std::string> answer = client->request(line);
        if (!answer) fail("no answer to watch");
        if (*answer == inputd::ANSWER_OK) {
          std::lock_guard<std::recursive_mutex> lock(mutex);
          // Until this is filled, handle() drops key events. Only an accepted plan gets here.
          watched = plan.names;
          sent = line;
          running = true;
          logger(LOG_KBD)->info("{}: watching {}", INPUTD_BACKEND, line);
          tell_refused(plan);
          return;
        }
        // 0 means the answer was not about a key, so planning again would not help.
        const int code = refused_code(*answer);
        if (code == 0) fail("watch refused: " + *answer);
        std::lock_guard<std::recursive_mutex> lock(mutex);
        refused_codes.insert(code);
      }
      fail("watch refused again and again");
    }

    // Takes the sink back before throwing, so that a failed start leaves no callback registered.
    [[noreturn]] void fail(const std::string& why) {
      detach();
      throw std::runtime_error(std::string(INPUTD_BACKEND) + ": " + why);
    }

    // Reads the code from an answer of exactly three words: error, key not allowed, number. A last
    // word "30" gives 30; "30x" or a fourth word gives 0, meaning no code.
    static int refused_code(const std::string& answer) {
      const auto words = words_of(answer);
      if (words.size() != 3 || words[0] != inputd::ANSWER_ERROR || words[1] != inputd::ERR_KEY_NOT_ALLOWED) return 0;
      return parse_int(words[2]).value_or(0);
    }

    void tell_refused(const WatchPlan& plan) {
      if (plan.refused.empty()) return;
      std::string what;
      for (const HotkeyBinding* binding : plan.refused) {
        what += (what.empty() ? "" : "; ") + ("«" + joined_keys(binding->keys) + "» → " + command_for(binding->name));
      }
      // The whole text is the key, so a different set of refused hotkeys makes a different notice.
      if (!client->first_time("refused " + what)) return;
      client->toast("⚠ Помічник клавіш не стежить за клавішами, що друкують текст. Признач цю дію в налаштуваннях "
                    "клавіатури робочого столу як власне скорочення: " +
                    what + ".");
    }

    // Taking the token under the lock means that only one caller clears the sink. clear_sink()
    // runs after the lock is released, so a handle() waiting for the mutex can proceed.
    void detach() {
      int token = 0;
      {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        token = std::exchange(sink, 0);
      }
      if (token) client->clear_sink(token);
    }

    void stop() {
      // Cleared first, so that a lost connection seen from here on is not announced through
      // on_lost.
      const bool was_running = running.exchange(false);
      detach();
      if (was_running && client->connected()) {
        // The helper forwards nothing more; the answer is of no interest.
        client->send(std::string(inputd::CMD_WATCH), [](const std::optional<std::string>&) {});
      }
    }

    // The value is kept even when not running, for start() to plan with. While running, a cancel
    // binding on "esc" adds code 1 to the list when recording begins and drops it at the end.
    void set_recording(bool now_recording) {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      recording = now_recording;
      if (running) resend();
    }

    // Called with `mutex` held: sends the watch list when it changed. A key that drops out of
    // it while down is released, since its up will never come.
    void resend() {
      const WatchPlan plan = plan_watch(bindings, recording, refused_codes);
      const std::string line = plan.line();
      if (line == sent) return;
      // Collected first because the loop below erases from `held`, which must not happen while
      // iterating over it.
      std::vector<int> dropped;
      for (const int code : held) {
        if (!plan.names.count(code)) dropped.push_back(code);
      }
      for (const int code : dropped) {
        // Erased before the report, so that a callback which leads back into resend() does not
        // release the same key again. The time is 0 because no event stands behind this up.
        held.erase(code);
        report(code, false, 0);
      }
      // Replaced only after the releases, since report() looks up the names of the dropped keys
      // here. The new list counts as in force before the helper answers.
      watched = plan.names;
      sent = line;
      std::weak_ptr<Core> weak = shared_from_this();
      const bool queued = client->send(line, [weak](const std::optional<std::string>& answer) {
        auto self = weak.lock();
        if (!self || !answer || *answer == inputd::ANSWER_OK) return;
        logger(LOG_KBD)->warn("{}: watch refused: {}", INPUTD_BACKEND, *answer);
        std::lock_guard<std::recursive_mutex> lock(self->mutex);
        if (const int code = refused_code(*answer)) {
          self->refused_codes.insert(code);
          // The helper kept its previous list; ask again without the refused key.
          self->sent.clear();
          // stop() may have run while the answer was on its way; then no new list may go out.
          if (self->running) self->resend();
        }
      });
      if (!queued) logger(LOG_KBD)->info("{}: watch not sent, the connection is gone", INPUTD_BACKEND);
    }

    // Called with `mutex` held.
    void report(int code, bool down, double at_s) {
      const auto it = watched.find(code);
      if (it == watched.end()) return;
      // A copy, because on_key may change the recording state, and resend() would then replace
      // `watched` and destroy the vector during the loop.
      const std::vector<std::string> names = it->second;
      for (const std::string& name : names) {
        ListenerKey key;
        key.name = name;
        key.scan_code = code;
        key.at_s = at_s;
        on_key(key, down ? KeyAction::down : KeyAction::up);
      }
    }

    // Called with `mutex` held: an up for every key still down.
    void release_held() {
      // The exchange empties `held` before the first callback, so the loop walks a set of its own
      // that no callback can change.
      for (const int code : std::exchange(held, {})) report(code, false, 0);
    }

    void handle(const InputdEvent& event) {
      // A unique_lock, because the lost case has to unlock before it calls out.
      std::unique_lock<std::recursive_mutex> lock(mutex);
      switch (event.kind) {
        case InputdEvent::Kind::key:
          if (!watched.count(event.code)) return;
          // A down seen twice (the helper's restart of a device) is one press.
          if (event.down ? held.insert(event.code).second : held.erase(event.code) > 0) {
            // Reached only on a change: insert() fails for a code already held and erase() returns
            // 0 for one that is not. An up that follows a made-up release is therefore dropped.
            report(event.code, event.down, event.at_s);
          }
          return;
        case InputdEvent::Kind::state:
          logger(LOG_KBD)->info("{}: session {}", INPUTD_BACKEND, event.active ? "active" : "inactive");
          // Keys held when the session goes inactive are released at once, so none stays down for
          // the callback's owner.
          if (!event.active) release_held();
          return;
        case InputdEvent::Kind::lost: {
          release_held();
          // False here means that stop() has run or start() has not finished; start() reports its
          // own failure by throwing.
          if (!running.exchange(false)) return;
          sink = 0;
          // Unlocked before calling out, since on_lost may stop this listener or take locks of its
          // own. The sink's `self` keeps Core alive until this returns.
          lock.unlock();
          logger(LOG_KBD)->warn("{}: lost the helper: {}", INPUTD_BACKEND, event.reason);
          client->toast("⚠ Помічник клавіш зупинився — гарячі клавіші поки не чути. Dorlix спробує інші способи; "
                        "перезапустити помічника: sudo systemctl restart dorlix-inputd");
          if (on_lost) on_lost(std::string(INPUTD_BACKEND) + ": " + event.reason);
          return;
        }
      }
    }
  };

  std::shared_ptr<Core> core_;
  bool started_ = false;
};

}  // namespace

// Exact lookup by lower-case name. An unknown name, including a single letter or digit, gives an
// empty list.
std::vector<int> inputd_key_codes(const std::string& name) {
  const auto& table = key_code_table();
  const auto it = table.find(name);
  return it == table.end() ? std::vector<int>{} : it->second;
}

// Only builds the listener. The connection, and any exception from it, comes with start().
std::unique_ptr<PlatformKeyListener> make_inputd_key_listener(std::shared_ptr<InputdClient> client,
                                                              PlatformKeyListener::Callback on_key,
                                                              std::function<void(const std::string&)> on_lost) {
  return std::make_unique<InputdKeyListener>(std::move(client), std::move(on_key), std::move(on_lost));
}

}  // namespace dorlix
