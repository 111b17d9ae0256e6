/*
 * Sends a key chord through a list of back-ends until one reports success. Paste and submit first
 * ask which application has the focus; the answer decides which back-ends go first and, for paste,
 * whether a terminal needs a different chord. False from a back-end means "try the next one", so
 * it must not be returned after the keys went out, or they would be sent twice. When all fail, the
 * error is logged, and a failed paste also calls on_unsent.
 */
#include "core/log.h"
#include "platform/key_sender.h"

#include <utility>

namespace dorlix {
namespace {

const char* chord_text(KeyChord chord) {
  switch (chord) {
    case KeyChord::ctrl_v: return "ctrl+v";
    case KeyChord::ctrl_shift_v: return "ctrl+shift+v";
    case KeyChord::enter: return "enter";
    case KeyChord::ctrl_enter: return "ctrl+enter";
    case KeyChord::ctrl: return "ctrl";
  }
  // Reached only by a value outside the enum, since each named chord returns above.
  return "?";
}

class ChainKeySender : public KeySender {
 public:
  ChainKeySender(std::vector<std::unique_ptr<KeyBackend>> backends, FocusProbe focus,
                 std::vector<std::string> extra_terminals, std::function<void()> on_unsent)
      : backends_(std::move(backends)),
        focus_(std::move(focus)),
        extra_terminals_(std::move(extra_terminals)),
        on_unsent_(std::move(on_unsent)) {}

  void send_ctrl_v() override {
    const auto focused = probe();
    // With no known focus the test stops before the dereference and the plain ctrl+v is used.
    const bool terminal = focused && is_terminal_window(focused->instance, focused->app_id, extra_terminals_);
    if (focused) {
      logger(LOG_REC)->debug("paste into {}{}{}", focused->app_id, focused->xwayland ? " (XWayland)" : "",
                             terminal ? " (terminal: ctrl+shift+v)" : "");
    }
    // The same probe result picks the chord and the back-end order, so the two cannot disagree
    // about the window.
    if (send(terminal ? KeyChord::ctrl_shift_v : KeyChord::ctrl_v, focused)) return;
    logger(LOG_REC)->error("ctrl+v send failed: no key back-end could send it, the text waits on the clipboard");
    // Runs on the caller's thread, after every back-end has refused.
    if (on_unsent_) on_unsent_();
  }

  void send_submit(std::string_view auto_submit_key) override {
    // Failure here is only logged; on_unsent_ is kept for a lost paste.
    if (!send(submit_with_modifier(auto_submit_key) ? KeyChord::ctrl_enter : KeyChord::enter, probe())) {
      logger(LOG_REC)->error("auto-submit send failed: no key back-end could send it");
    }
  }

  void tap_ctrl() override {
    // Only keeps a menu from opening; a failure is not worth a line.
    for (auto& backend : backends_) {
      if (backend->send(KeyChord::ctrl)) return;
    }
  }

  void prepare() override {
    // Every back-end is prepared, since any of them may become the fallback.
    for (auto& backend : backends_) backend->prepare();
  }

 private:
  std::optional<FocusedApp> probe() {
    // An empty probe and one that throws a std::exception both count as unknown focus, so the send
    // still goes ahead.
    if (!focus_) return std::nullopt;
    try {
      return focus_();
    } catch (const std::exception& e) {
      logger(LOG_REC)->debug("focus probe failed: {}", e.what());
      return std::nullopt;
    }
  }

  // Back-ends that say they reach the focused window go first; the others are a last resort,
  // since a wrong guess about the focus must not cost the paste.
  bool send(KeyChord chord, const std::optional<FocusedApp>& focused) {
    // With A not reaching the window and B and C reaching it, the order is B, C, A. The pointers
    // are borrowed from backends_ and last only for this call.
    std::vector<KeyBackend*> later;
    for (auto& backend : backends_) {
      if (!backend->reaches(focused)) {
        later.push_back(backend.get());
        continue;
      }
      // Reaching the window is no promise of success: on false the loop simply goes on.
      if (backend->send(chord)) return sent(*backend, chord);
    }
    for (KeyBackend* backend : later) {
      if (backend->send(chord)) return sent(*backend, chord);
    }
    return false;
  }

  static bool sent(KeyBackend& backend, KeyChord chord) {
    logger(LOG_REC)->debug("{} sent through {}", chord_text(chord), backend.name());
    return true;
  }

  std::vector<std::unique_ptr<KeyBackend>> backends_;
  FocusProbe focus_;
  std::vector<std::string> extra_terminals_;
  std::function<void()> on_unsent_;
};

}  // namespace

std::unique_ptr<KeySender> make_chain_key_sender(std::vector<std::unique_ptr<KeyBackend>> backends, FocusProbe focus,
                                                 std::vector<std::string> extra_terminals,
                                                 std::function<void()> on_unsent) {
  return std::make_unique<ChainKeySender>(std::move(backends), std::move(focus), std::move(extra_terminals),
                                          std::move(on_unsent));
}

}  // namespace dorlix
