/*
 * Links the compositor key listener to Sway over two IPC connections: one carries commands and
 * their replies, the other the subscribed events, so an event cannot land between a command and
 * its reply. Opening tries the configured socket, then its siblings, and counts as done once the
 * peer has given its version and accepted the subscription. After that, each key is bound as a
 * down/up pair on the command connection, while the event connection reports when binds must be
 * made again or the link is lost. The query for the focused window uses a short-lived connection
 * of its own.
 */
#include "core/json.h"
#include "core/log.h"
#include "platform/compositor_keys.h"
#include "platform/linux/compositor_key_listener.h"
#include "platform/linux/sway_ipc.h"

#include <algorithm>
#include <filesystem>
#include <regex>

namespace dorlix {
namespace {

using namespace std::chrono_literals;

// Sway names its socket sway-ipc.<uid>.<pid>.sock, so a restarted Sway listens elsewhere while
// SWAYSOCK still names the old one (which a crash may leave behind). When that one does not
// answer, the newest sibling is the new Sway.
std::vector<std::string> socket_candidates(const std::string& configured) {
  // The configured path always comes first, and stays the only candidate when its file name does
  // not have Sway's form.
  std::vector<std::string> candidates{configured};
  std::error_code error;
  const std::filesystem::path path(configured);
  static const std::regex pattern(R"(sway-ipc\.(\d+)\.\d+\.sock)");
  std::smatch match;
  const std::string name = path.filename().string();
  if (!std::regex_match(name, match, pattern)) return candidates;
  // The uid stays in the prefix: sway-ipc.1000.4242.sock gives "sway-ipc.1000.", which admits
  // sway-ipc.1000.5151.sock but not sway-ipc.1001.5151.sock.
  const std::string prefix = "sway-ipc." + match[1].str() + ".";
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
    const std::string other = entry.path().filename().string();
    if (other != name && other.starts_with(prefix) && std::regex_match(other, pattern) && entry.is_socket(error)) {
      found.emplace_back(entry.last_write_time(error), entry.path().string());
    }
  }
  // Sorting through reverse iterators leaves the newest socket first; equal times are ordered by
  // path.
  std::sort(found.rbegin(), found.rend());
  for (const auto& [time, other] : found) candidates.push_back(other);
  return candidates;
}

class SwayLink final : public CompositorLink {
 public:
  explicit SwayLink(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  std::string backend_name() const override { return "sway-ipc"; }

  void open() override {
    if (socket_path_.empty()) throw IpcError("SWAYSOCK is not set");
    std::string last_error;
    for (const std::string& path : socket_candidates(socket_path_)) {
      try {
        open_at(path);
        // Remembering the path makes the next reconnect start from this socket and look for
        // siblings of its name.
        if (path != socket_path_) {
          logger(LOG_KBD)->info("sway-ipc: Sway now listens on {}", path);
          socket_path_ = path;
        }
        return;
      } catch (const IpcError& e) {
        // The command connection may already be open when the event one fails, so both are closed
        // before the next candidate.
        close();
        last_error = e.what();
      }
    }
    throw IpcError(last_error);
  }

  void close() override {
    commands_.close();
    events_.close();
  }

  int watch_fd() const override { return events_.fd(); }

  // Handles one message per call. A payload that is not valid JSON parses to a non-object and
  // counts as quiet; a broken connection counts as lost.
  Watch read_watch() override {
    try {
      const sway::Message message = events_.read_message();
      if (message.type == sway::EVENT_SHUTDOWN) return Watch::lost;
      // A reload drops every bind made over IPC; Sway reports it as a workspace change.
      if (message.type == sway::EVENT_WORKSPACE) {
        const Json event = Json::parse(message.payload, nullptr, false);
        if (event.is_object() && event.value("change", Json()) == "reload") return Watch::rebind;
      }
      return Watch::quiet;
    } catch (const IpcError& e) {
      logger(LOG_KBD)->debug("sway-ipc: event connection: {}", e.what());
      return Watch::lost;
    }
  }

  // Both halves are bound or neither: when Sway refuses the release bind, the press bind is taken
  // back. An IpcError skips that step, since run() has then closed the command connection.
  void bind(const CompositorBind& bind, const std::string& quoted_program) override {
    run(sway_bind_command(bind, KeyAction::down, quoted_program));
    try {
      run(sway_bind_command(bind, KeyAction::up, quoted_program));
    } catch (const CompositorRefused&) {
      try {
        run(sway_unbind_command(bind, KeyAction::down));
      } catch (const CompositorRefused&) {
      }
      // Rethrows the refusal of the release bind, even if the undo was refused as well.
      throw;
    }
  }

  // Tries both halves even if the first is refused, so no half is left bound merely because the
  // other failed; the first refusal is thrown at the end.
  void unbind(const CompositorBind& bind) override {
    std::optional<CompositorRefused> refused;
    for (const KeyAction action : {KeyAction::down, KeyAction::up}) {
      try {
        run(sway_unbind_command(bind, action));
      } catch (const CompositorRefused& e) {
        if (!refused) refused = e;
      }
    }
    if (refused) throw *refused;
  }

 private:
  void open_at(const std::string& path) {
    commands_ = sway::Connection::open(path);
    const Json version = Json::parse(commands_.request(sway::GET_VERSION, "").payload, nullptr, false);
    // An integer major version is the proof that something speaking Sway's protocol answers here,
    // not just that the socket accepts connections.
    if (!version.is_object() || !version.contains("major") || !version["major"].is_number_integer()) {
      throw IpcError("no Sway version in the reply from " + path);
    }
    events_ = sway::Connection::open(path);
    const Json subscribed = Json::parse(
        events_.request(sway::SUBSCRIBE, R"(["shutdown","workspace"])", sway::Connection::TIMEOUT, true).payload,
        nullptr, false);
    if (!subscribed.is_object() || subscribed.value("success", Json(false)) != true) {
      throw IpcError("Sway refused the event subscription");
    }
    logger(LOG_KBD)->debug("sway-ipc: connected to Sway {}", version.value("human_readable", Json("?")).dump());
  }

  // Two failures are kept apart: CompositorRefused means Sway answered and the connection stays
  // usable, IpcError means the exchange broke and the link must be opened again.
  void run(const std::string& command) {
    std::optional<std::string> error;
    try {
      error = sway::command_error(commands_.request(sway::RUN_COMMAND, command).payload);
    } catch (const IpcError&) {
      // Half a reply may still be on its way; nothing after it could be trusted.
      commands_.close();
      throw;
    }
    if (error) throw CompositorRefused(command + ": " + *error);
  }

  std::string socket_path_;
  sway::Connection commands_;
  sway::Connection events_;
};

}  // namespace

std::unique_ptr<PlatformKeyListener> make_sway_key_listener(const SwayKeyOptions& options,
                                                            PlatformKeyListener::Callback on_key,
                                                            std::function<void(const std::string&)> on_lost) {
  return std::make_unique<CompositorKeyListener>(std::make_unique<SwayLink>(options.socket_path), options.program,
                                                 options.reconnect, std::move(on_key), std::move(on_lost));
}

// Any standard exception, be it from connecting, the request or reading the tree, becomes nullopt,
// so callers need no handling of their own.
std::optional<FocusedApp> sway_focused_app(const std::string& socket_path) {
  try {
    sway::Connection connection = sway::Connection::open(socket_path, 1000ms);
    return sway::focused_app_from_tree(connection.request(sway::GET_TREE, "", 2000ms).payload);
  } catch (const std::exception& e) {
    logger(LOG_REC)->debug("sway-ipc: focused window unknown: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace dorlix
