#pragma once
// Wire constants shared by dorlix-inputd and Dorlix's client. Lines are ASCII, one per "\n".

#include <cstddef>
#include <string_view>

namespace dorlix::inputd {

inline constexpr std::string_view DEFAULT_SOCKET = "/run/dorlix-inputd/socket";
inline constexpr const char* SOCKET_ENV = "DORLIX_INPUTD_SOCKET";

inline constexpr int VERSION = 1;
// Longest line either side may send, line feed not counted.
inline constexpr std::size_t MAX_LINE = 128;
inline constexpr int MAX_WATCH = 8;
// KEY_MAX from linux/input-event-codes.h; kept here so the client needs no kernel headers.
inline constexpr int MAX_KEY_CODE = 0x2ff;

inline constexpr std::string_view HELLO_UINPUT_ON = "hello 1 uinput=on";
inline constexpr std::string_view HELLO_UINPUT_OFF = "hello 1 uinput=off";

inline constexpr std::string_view CMD_WATCH = "watch";
inline constexpr std::string_view CMD_SEND = "send";
inline constexpr std::string_view SEND_PASTE = "paste";                    // Ctrl+V
inline constexpr std::string_view SEND_TERMINAL_PASTE = "terminal-paste";  // Ctrl+Shift+V
inline constexpr std::string_view SEND_ENTER = "enter";

inline constexpr std::string_view ANSWER_OK = "ok";
inline constexpr std::string_view ANSWER_ERROR = "error";
inline constexpr std::string_view ERR_BUSY = "busy";
inline constexpr std::string_view ERR_BAD_REQUEST = "bad-request";
inline constexpr std::string_view ERR_KEY_NOT_ALLOWED = "key-not-allowed";  // followed by the code
inline constexpr std::string_view ERR_UINPUT_OFF = "uinput-off";
inline constexpr std::string_view ERR_INACTIVE = "inactive";
inline constexpr std::string_view ERR_FAILED = "failed";

inline constexpr std::string_view EV_KEY_WORD = "key";      // key C down|up S.UUUUUU
inline constexpr std::string_view DIRECTION_DOWN = "down";  // not KEY_DOWN: a kernel macro
inline constexpr std::string_view DIRECTION_UP = "up";
inline constexpr std::string_view EV_STATE_WORD = "state";  // state active|inactive
inline constexpr std::string_view STATE_ACTIVE = "active";
inline constexpr std::string_view STATE_INACTIVE = "inactive";

// Keys that type text may never be watched: the helper would otherwise be a keylogger.
// Codes follow linux/input-event-codes.h.
constexpr bool key_types_text(int code) {
  return (code >= 2 && code <= 28)      // KEY_1..KEY_ENTER (digits, -, =, BS, Tab, Q..P, [ ], Enter)
         || (code >= 30 && code <= 41)  // KEY_A..KEY_GRAVE
         || (code >= 43 && code <= 53)  // KEY_BACKSLASH..KEY_SLASH
         || code == 55                  // KEY_KPASTERISK
         || code == 57                  // KEY_SPACE
         || (code >= 71 && code <= 83)  // KEY_KP7..KEY_KPDOT (incl. KP minus, plus)
         || code == 86                  // KEY_102ND
         || code == 96                  // KEY_KPENTER
         || code == 98;                 // KEY_KPSLASH
}

constexpr bool key_allowed(int code) { return code >= 1 && code <= MAX_KEY_CODE && !key_types_text(code); }

}  // namespace dorlix::inputd
