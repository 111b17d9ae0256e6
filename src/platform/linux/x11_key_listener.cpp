#include "platform/key_listener.h"
#include "platform/linux/x11_keysym_ucs.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace dorlix {
namespace {

// X11 keysyms of the listener-table keys. X11 always reports the side of a modifier, so the
// side-less entries ("alt", "ctrl", "shift", "cmd") never occur here.
const char* listener_key_of(KeySym sym) {
  switch (sym) {
    case XK_Alt_L: return "alt_l";
    case XK_Alt_R: return "alt_r";
    case XK_ISO_Level3_Shift: return "alt_gr";
    case XK_Control_L: return "ctrl_l";
    case XK_Control_R: return "ctrl_r";
    case XK_Shift_L: return "shift_l";
    case XK_Shift_R: return "shift_r";
    case XK_Super_L: return "cmd_l";
    case XK_Super_R: return "cmd_r";
    case XK_Menu: return "menu";
    case XK_Caps_Lock: return "caps_lock";
    case XK_space: return "space";
    case XK_Return:
    case XK_KP_Enter: return "enter";
    case XK_Tab:
    case XK_ISO_Left_Tab: return "tab";
    case XK_Escape: return "esc";
    case XK_BackSpace: return "backspace";
    case XK_Insert: return "insert";
    case XK_Delete: return "delete";
    case XK_Home: return "home";
    case XK_End: return "end";
    case XK_Prior: return "page_up";
    case XK_Next: return "page_down";
    case XK_Print: return "print_screen";
    case XK_Scroll_Lock: return "scroll_lock";
    case XK_Pause: return "pause";
    case XK_Num_Lock: return "num_lock";
    case XK_F1: return "f1";
    case XK_F2: return "f2";
    case XK_F3: return "f3";
    case XK_F4: return "f4";
    case XK_F5: return "f5";
    case XK_F6: return "f6";
    case XK_F7: return "f7";
    case XK_F8: return "f8";
    case XK_F9: return "f9";
    case XK_F10: return "f10";
    case XK_F11: return "f11";
    case XK_F12: return "f12";
    default: return nullptr;
  }
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

// Xlib's default handler ends the process on a lost connection before the per-display exit
// handler gets a say; this one leaves that decision to the exit handler (whose default still exits).
int return_from_io_error(Display*) { return 0; }

// XInput2 raw key events on a connection of its own: nothing is grabbed, so the key still reaches
// the focused program and releases arrive whatever window has the focus.
class X11KeyListener final : public PlatformKeyListener {
 public:
  X11KeyListener(Callback on_key, std::function<void(const std::string&)> on_lost)
      : on_key_(std::move(on_key)), on_lost_(std::move(on_lost)) {}
  ~X11KeyListener() override { stop(); }

  void start() override {
    if (display_) throw std::logic_error("X11 key listener started twice");
    static std::once_flag io_handler_once;
    std::call_once(io_handler_once, [] { XSetIOErrorHandler(&return_from_io_error); });
    const char* name = std::getenv("DISPLAY");
    Display* display = XOpenDisplay(nullptr);
    if (!display) throw std::runtime_error(std::string("cannot open X display ") + (name ? name : "(DISPLAY unset)"));
    // Without this Xlib ends the whole process when the X server goes away.
    XSetIOErrorExitHandler(display, &X11KeyListener::on_io_error, this);
    int event_base = 0;
    int error_base = 0;
    int major = 2;
    int minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &xi_opcode_, &event_base, &error_base) ||
        XIQueryVersion(display, &major, &minor) != Success) {
      XCloseDisplay(display);
      throw std::runtime_error("X server has no XInput 2");
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    // Master devices only: with all devices each key arrives twice (slave and master).
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      XCloseDisplay(display);
      throw std::runtime_error("pipe2 failed");
    }
    display_ = display;
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    if (thread_.joinable()) {
      const char wake = 'x';
      [[maybe_unused]] auto written = ::write(wake_[1], &wake, 1);
      thread_.join();
    }
    if (display_ && io_error_) {
      // XCloseDisplay after an I/O error waits for ever on Xlib's internal reader lock (libX11
      // 1.8), so a lost connection is kept, reachable, instead; it happens once per lost display.
      static std::mutex lost_mutex;
      static std::vector<Display*> lost;
      std::lock_guard lock(lost_mutex);
      lost.push_back(display_);
    } else if (display_) {
      XCloseDisplay(display_);
    }
    display_ = nullptr;
    io_error_ = false;
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    running_ = false;
  }

  bool running() const override { return running_; }

 private:
  static void on_io_error(Display*, void* self) {
    // Returning leaves the connection marked broken; the loop sees the flag and ends.
    static_cast<X11KeyListener*>(self)->io_error_ = true;
  }

  void run() {
    pthread_setname_np(pthread_self(), "keyboard-hook");
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (true) {
      while (!io_error_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      if (io_error_) break;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
    }
    running_ = false;
    if (io_error_ && on_lost_) on_lost_("X11 connection lost");
  }

  void handle(XEvent& event) {
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) return;
    if (!XGetEventData(display_, cookie)) return;
    const int type = cookie->evtype;
    const int keycode =
        type == XI_RawKeyPress || type == XI_RawKeyRelease ? static_cast<XIRawEvent*>(cookie->data)->detail : 0;
    XFreeEventData(display_, cookie);
    if (keycode == 0) return;
    on_key_(describe(keycode), type == XI_RawKeyPress ? KeyAction::down : KeyAction::up);
  }

  ListenerKey describe(int keycode) {
    // A letter is named by what it types in the layout now active, so read the group each time.
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), state.group, 0);
    if (sym == NoSymbol && state.group != 0) sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, 0);
    ListenerKey key;
    if (const char* listener_key = listener_key_of(sym)) key.key = listener_key;
    if (char32_t c = keysym_to_ucs(sym); c >= 0x20 && c != 0x7f) key.character = utf8(c);
    key.scan_code = keycode;
    return key;
  }

  Callback on_key_;
  std::function<void(const std::string&)> on_lost_;
  Display* display_ = nullptr;
  int xi_opcode_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> io_error_{false};
};

}  // namespace

std::unique_ptr<PlatformKeyListener> make_platform_key_listener(PlatformKeyListener::Callback on_key,
                                                                std::function<void(const std::string&)> on_lost) {
  return std::make_unique<X11KeyListener>(std::move(on_key), std::move(on_lost));
}

}  // namespace dorlix
