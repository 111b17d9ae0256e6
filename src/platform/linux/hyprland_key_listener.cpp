#include "core/log.h"
#include "platform/compositor_keys.h"
#include "platform/linux/compositor_key_listener.h"
#include "platform/linux/hyprland_ipc.h"

namespace dorlix {
namespace {

using namespace std::chrono_literals;

// An event line longer than this is a broken peer; what was buffered is thrown away.
constexpr std::size_t EVENT_LINE_MAX = std::size_t{64} * 1024;

// " ok\n" becomes "ok"; text of nothing but whitespace becomes empty.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

class HyprlandLink final : public CompositorLink {
 public:
  HyprlandLink(std::string signature, std::string runtime_dir)
      : signature_(std::move(signature)), runtime_dir_(std::move(runtime_dir)) {}

  std::string backend_name() const override { return "hyprland-ipc"; }

  void open() override {
    const auto dir = hyprland::instance_dir(signature_, runtime_dir_);
    if (!dir) throw IpcError("HYPRLAND_INSTANCE_SIGNATURE is not set or not a plain name");
    socket_ = *dir + "/.socket.sock";
    // A cheap request that proves Hyprland answers before anything is bound.
    if (trimmed(hyprland::request(socket_, "version")).empty()) throw IpcError("Hyprland sent an empty reply");
    // The event socket closes when Hyprland ends and announces configuration reloads.
    try {
      events_ = UnixStream::connect(*dir + "/.socket2.sock", hyprland::TIMEOUT);
    } catch (const IpcError& e) {
      logger(LOG_KBD)->info("hyprland-ipc: no event socket ({}); a restart of Hyprland will go unnoticed", e.what());
    }
    // Half a line from an earlier connection would otherwise be joined to the first new event.
    pending_.clear();
  }

  // Only the event connection stays open between calls; each request closes its own.
  void close() override { events_.close(); }

  int watch_fd() const override { return events_.fd(); }

  Watch read_watch() override {
    try {
      pending_ += events_.read_available(EVENT_LINE_MAX);
    } catch (const IpcError& e) {
      logger(LOG_KBD)->debug("hyprland-ipc: event socket: {}", e.what());
      return Watch::lost;
    }
    // Once set to rebind it stays so for this read, and several reloads in one read cause one new
    // round of binds.
    Watch result = Watch::quiet;
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      // A reload drops every bind made with "keyword".
      if (pending_.compare(start, 16, "configreloaded>>") == 0) result = Watch::rebind;
    }
    // Keeps the unfinished tail: after "configreloaded>>\nwork", start is 17 and "work" waits for
    // the rest of its line.
    pending_.erase(0, start);
    if (pending_.size() > EVENT_LINE_MAX) pending_.clear();
    return result;
  }

  void bind(const CompositorBind& bind, const std::string& quoted_program) override {
    // A second bind of the same keys would fire twice; one left by a run that never stopped
    // cleanly is cleared first.
    hyprland::request(socket_, hyprland_unbind_command(bind));
    // Press and release are two binds, each running the program with its own action.
    run(hyprland_bind_command(bind, KeyAction::down, quoted_program));
    try {
      run(hyprland_bind_command(bind, KeyAction::up, quoted_program));
    } catch (const CompositorRefused&) {
      // A press bind without its release would report a key that never goes up, so the press is
      // taken back. After an IpcError this is not tried, as the link is broken.
      hyprland::request(socket_, hyprland_unbind_command(bind));
      throw;
    }
  }

  void unbind(const CompositorBind& bind) override {
    const std::string command = hyprland_unbind_command(bind);
    // The first reply decides the result. The second one is ignored, since by then there may be
    // nothing left to remove.
    const std::string reply = trimmed(hyprland::request(socket_, command));
    // One unbind may remove only one of the press and release binds.
    hyprland::request(socket_, command);
    if (reply != "ok") throw CompositorRefused(command + ": " + reply.substr(0, 200));
  }

 private:
  void run(const std::string& command) {
    const std::string reply = trimmed(hyprland::request(socket_, command));
    // The reply is cut to 200 characters to keep the message short.
    if (reply != "ok") throw CompositorRefused(command + ": " + (reply.empty() ? "no answer" : reply.substr(0, 200)));
  }

  std::string signature_;
  std::string runtime_dir_;
  std::string socket_;
  UnixStream events_;
  std::string pending_;
};

}  // namespace

std::unique_ptr<PlatformKeyListener> make_hyprland_key_listener(const HyprlandKeyOptions& options,
                                                                PlatformKeyListener::Callback on_key,
                                                                std::function<void(const std::string&)> on_lost) {
  return std::make_unique<CompositorKeyListener>(std::make_unique<HyprlandLink>(options.signature, options.runtime_dir),
                                                 options.program, options.reconnect, std::move(on_key),
                                                 std::move(on_lost));
}

// Needs no listener: it finds the folder anew and makes one request with a 1.5 s limit instead of
// the default 2 s.
std::optional<FocusedApp> hyprland_focused_app(const std::string& signature, const std::string& runtime_dir) {
  try {
    const auto dir = hyprland::instance_dir(signature, runtime_dir);
    if (!dir) return std::nullopt;
    return hyprland::focused_app_from_reply(hyprland::request(*dir + "/.socket.sock", "activewindow", "j", 1500ms));
  } catch (const std::exception& e) {
    // Every failure ends as "no known window", so the caller can go on to another source.
    logger(LOG_REC)->debug("hyprland-ipc: focused window unknown: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace dorlix
