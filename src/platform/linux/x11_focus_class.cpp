#include "platform/linux/x11_focus_class.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <map>
#include <mutex>

namespace dorlix {
namespace {

// Windows come and go while we walk the tree, and Xlib's default error handler ends the
// process on the first BadWindow. The handler is process-wide, so errors on the displays doing
// a lookup are counted and swallowed and every other display keeps the handler it had.
std::mutex errors_mutex;
// An entry exists only while a lookup runs on that display; its presence tells the handler to
// swallow the error.
std::map<Display*, int> errors_seen;
XErrorHandler previous_handler = nullptr;

int count_lookup_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(errors_mutex);
    auto found = errors_seen.find(display);
    if (found != errors_seen.end()) {
      ++found->second;
      return 0;
    }
  }
  // The lock is released by now, so the earlier handler does not run under errors_mutex.
  return previous_handler ? previous_handler(display, event) : 0;
}

// Use one at a time per display: a second would reset the count, and its destructor would end the
// counting for both.
class ErrorsCounted {
 public:
  explicit ErrorsCounted(Display* display) : display_(display) {
    static std::once_flag installed;
    std::call_once(installed, [] { previous_handler = XSetErrorHandler(&count_lookup_error); });
    std::lock_guard lock(errors_mutex);
    errors_seen[display_] = 0;
  }
  ~ErrorsCounted() {
    std::lock_guard lock(errors_mutex);
    errors_seen.erase(display_);
  }
  ErrorsCounted(const ErrorsCounted&) = delete;
  ErrorsCounted& operator=(const ErrorsCounted&) = delete;

  bool any() {
    // Errors arrive asynchronously, so the sync brings in those of earlier requests first. It must
    // precede the lock, since the handler it may call takes the same mutex.
    XSync(display_, False);
    std::lock_guard lock(errors_mutex);
    return errors_seen[display_] > 0;
  }

 private:
  Display* display_;
};

// Deep enough for any toolkit's nesting, and a guard against a server that reports a cycle.
constexpr int MAX_DEPTH = 64;

std::optional<WindowClass> class_of(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return std::nullopt;
  WindowClass found{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return found;
}

std::optional<WindowClass> nearest_class(Display* display, Window window) {
  const Window root = DefaultRootWindow(display);
  for (int depth = 0; depth < MAX_DEPTH && window != None; ++depth) {
    if (auto found = class_of(display, window)) return found;
    if (window == root) return std::nullopt;
    Window tree_root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &tree_root, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    window = parent;
  }
  return std::nullopt;
}

// Descends one child per query; with the pointer over no child of the root, the root itself is
// returned.
Window deepest_under_pointer(Display* display) {
  Window window = DefaultRootWindow(display);
  for (int depth = 0; depth < MAX_DEPTH; ++depth) {
    Window root = None, child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, window, &root, &child, &root_x, &root_y, &x, &y, &mask) || child == None) break;
    window = child;
  }
  return window;
}

Window active_window(Display* display) {
  const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (property == None) return None;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = None;
  if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1 && data) {
    active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return active;
}

}  // namespace

std::optional<WindowClass> focused_window_class(Display* display) {
  ErrorsCounted errors(display);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == PointerRoot) focus = deepest_under_pointer(display);
  std::optional<WindowClass> found = focus == None ? std::nullopt : nearest_class(display, focus);
  if (!found) {
    const Window active = active_window(display);
    if (active != None) found = nearest_class(display, active);
  }
  if (errors.any()) return std::nullopt;
  return found;
}

}  // namespace dorlix
