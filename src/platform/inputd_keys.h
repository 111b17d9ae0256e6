#pragma once

#include "platform/key_listener.h"
#include "platform/key_sender.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

class InputdClient;

// Hotkeys and paste through dorlix-inputd, the system helper that reads /dev/input for the
// active session's user. It serves one client at a time, so the listener and the key back-end
// share one InputdClient.

// The back-end's name; a lost connection's reason starts with it and a colon.
inline constexpr std::string_view INPUTD_BACKEND = "dorlix-inputd";

// $DORLIX_INPUTD_SOCKET when set, else the helper's system path.
std::string inputd_socket_path();

// Whether something listens on the helper's socket; does not take the helper's one client slot.
bool inputd_listening(const std::string& socket_path);

// The Linux key codes (linux/input-event-codes.h) of a Dorlix key name: both sides for a
// side-less modifier ("ctrl"), empty for a name that has none.
std::vector<int> inputd_key_codes(const std::string& name);

// The connection to the helper, made at first use and again after the helper went away.
// `toast` tells the user (any thread; may be empty). `timeout` bounds every wait.
std::shared_ptr<InputdClient> make_inputd_client(std::string socket_path, std::function<void(const std::string&)> toast,
                                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

// Connects unless connected; false (after logging why) when the helper cannot be reached.
bool inputd_connect(InputdClient& client);
// Whether the helper answered that it can send keys; false before a connection.
bool inputd_has_uinput(const InputdClient& client);

// backend_name() "dorlix-inputd"; its thread is named the same. start() throws
// std::runtime_error when the helper is unreachable or refuses every hotkey.
std::unique_ptr<PlatformKeyListener> make_inputd_key_listener(std::shared_ptr<InputdClient> client,
                                                              PlatformKeyListener::Callback on_key,
                                                              std::function<void(const std::string&)> on_lost);

// Ctrl+V, Ctrl+Shift+V and Enter through the helper's virtual keyboard; name() "dorlix-inputd".
std::unique_ptr<KeyBackend> make_inputd_key_backend(std::shared_ptr<InputdClient> client);

}  // namespace dorlix
