#include "platform/wayland_client.h"

#include "core/log.h"
#include "platform/linux/wayland_connection.h"
#include "platform/linux/wayland_keymap.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

namespace dorlix {
namespace {

// Kernel key codes, as the protocol wants them (without XKB's offset of 8).
struct ChordKeys {
  std::vector<uint32_t> modifier_keys;
  bool control = false;
  bool shift = false;
  uint32_t key = 0;  // 0: the modifiers alone
};

ChordKeys keys_of(KeyChord chord) {
  switch (chord) {
    case KeyChord::ctrl_v: return {{KEY_LEFTCTRL}, true, false, KEY_V};
    case KeyChord::ctrl_shift_v: return {{KEY_LEFTCTRL, KEY_LEFTSHIFT}, true, true, KEY_V};
    case KeyChord::enter: return {{}, false, false, KEY_ENTER};
    case KeyChord::ctrl_enter: return {{KEY_LEFTCTRL}, true, false, KEY_ENTER};
    case KeyChord::ctrl: return {{KEY_LEFTCTRL}, true, false, 0};
  }
  return {};
}

const char* chord_name(KeyChord chord) {
  switch (chord) {
    case KeyChord::ctrl_v: return "Ctrl+V";
    case KeyChord::ctrl_shift_v: return "Ctrl+Shift+V";
    case KeyChord::enter: return "Enter";
    case KeyChord::ctrl_enter: return "Ctrl+Enter";
    case KeyChord::ctrl: return "Ctrl";
  }
  return "?";
}

uint32_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// The keymap travels as a file descriptor the compositor maps; XKB parsers want the closing NUL.
int keymap_fd(const std::string& text) {
  const int fd = memfd_create("dorlix-keymap", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const std::size_t size = text.size() + 1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return -1;
  }
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = pwrite(fd, text.c_str() + written, size - written, static_cast<off_t>(written));
    if (n <= 0) {
      close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  return fd;
}

class VirtualKeyboard : public KeyBackend, private WaylandUser {
 public:
  explicit VirtualKeyboard(std::shared_ptr<WaylandConnection> connection)
      : connection_(std::move(connection)), keymap_(build_virtual_keymap()) {
    connection_->add_user(this);
  }

  ~VirtualKeyboard() override { connection_->remove_user(this); }

  // Uploads the keymap now, so the first paste does not wait for it.
  void open() {
    std::string why;
    if (!connection_->run([&] { ready(&why); })) {
      throw std::runtime_error("no Wayland compositor answers on '" + wayland_socket_name(connection_->name()) + "'");
    }
    if (!why.empty()) throw std::runtime_error(why);
  }

  std::string name() const override { return "wayland-virtual-keyboard"; }

  // X11 windows under XWayland do not get the virtual keyboard's keys; XTest reaches those.
  bool reaches(const std::optional<FocusedApp>& focused) override { return !(focused && focused->xwayland); }

  bool send(KeyChord chord) override {
    std::string why;
    bool sent = false;
    try {
      if (!connection_->run([&] { sent = press(chord, &why); })) why = "no Wayland compositor answers";
    } catch (const std::exception& error) {
      why = error.what();
    }
    if (!sent) logger(LOG_KBD)->warn("virtual keyboard: {} not sent: {}", chord_name(chord), why);
    return sent;
  }

 private:
  // Wayland thread from here on.
  bool ready(std::string* why) {
    if (keyboard_) return true;
    if (!connection_->version(zwp_virtual_keyboard_manager_v1_interface.name)) {
      *why = "the compositor offers no zwp_virtual_keyboard_manager_v1";
      return false;
    }
    if (!connection_->version(wl_seat_interface.name)) {
      *why = "the compositor offers no seat";
      return false;
    }
    const int fd = keymap_fd(keymap_.text);
    if (fd < 0) {
      *why = "cannot write the keymap to a memory file";
      return false;
    }
    seat_ = static_cast<wl_seat*>(connection_->bind(&wl_seat_interface, 1));
    manager_ =
        static_cast<zwp_virtual_keyboard_manager_v1*>(connection_->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
    // libwayland sends a duplicate of the descriptor, so ours can go right away.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(keymap_.text.size() + 1));
    close(fd);
    // A compositor that refuses the keyboard (an unauthorised client) closes the connection here.
    if (!connection_->roundtrip()) {
      *why = "the compositor did not accept the virtual keyboard";
      return false;
    }
    return keyboard_ != nullptr;
  }

  bool press(KeyChord chord, std::string* why) {
    if (!ready(why)) return false;
    const ChordKeys keys = keys_of(chord);
    const uint32_t held = (keys.control ? keymap_.control_mask : 0) | (keys.shift ? keymap_.shift_mask : 0);
    // Both the modifier keys and the modifier state: toolkits differ in which of the two they read.
    for (uint32_t key : keys.modifier_keys) {
      zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), key, WL_KEYBOARD_KEY_STATE_PRESSED);
    }
    if (held) zwp_virtual_keyboard_v1_modifiers(keyboard_, held, 0, 0, 0);
    if (keys.key) {
      zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), keys.key, WL_KEYBOARD_KEY_STATE_PRESSED);
      zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), keys.key, WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    for (auto key = keys.modifier_keys.rbegin(); key != keys.modifier_keys.rend(); ++key) {
      zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), *key, WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    if (held) zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    // The caller may act on the paste right after; the compositor has the keys once it answers.
    if (!connection_->roundtrip()) {
      *why = keyboard_ ? "the compositor did not confirm the keys in time" : "the connection to the compositor broke";
      return false;
    }
    return true;
  }

  void drop_proxies() override {
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    keyboard_ = nullptr;
    manager_ = nullptr;
    seat_ = nullptr;
  }

  std::shared_ptr<WaylandConnection> connection_;
  const VirtualKeymap keymap_;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
};

}  // namespace

std::unique_ptr<KeyBackend> make_virtual_keyboard_backend(const std::string& display) {
  auto keyboard = std::make_unique<VirtualKeyboard>(WaylandConnection::shared(display));
  keyboard->open();
  logger(LOG_KBD)->info("virtual keyboard ready on '{}'", wayland_socket_name(display));
  return keyboard;
}

}  // namespace dorlix
