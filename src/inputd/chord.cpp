/*
 * Presses key chords through a Linux uinput virtual keyboard. open_uinput_keyboard registers the
 * device and returns its descriptor, which the caller owns; write_chord then sends it the events
 * that chord_events builds.
 */
#include "inputd/chord.h"

#include <linux/uinput.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace dorlix::inputd {

namespace {

// Has to cover each key used in chord_events, since the kernel drops events for keys the device
// did not declare.
constexpr int CHORD_KEYS[] = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V, KEY_ENTER};

input_event make_event(unsigned short type, unsigned short code, int value) {
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  return event;
}

}  // namespace

// PASTE gives Ctrl down, V down, V up, Ctrl up: eight events with the syncs.
std::vector<input_event> chord_events(Chord chord) {
  std::vector<int> keys;
  switch (chord) {
    case Chord::PASTE: keys = {KEY_LEFTCTRL, KEY_V}; break;
    case Chord::TERMINAL_PASTE: keys = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V}; break;
    case Chord::ENTER: keys = {KEY_ENTER}; break;
  }
  std::vector<input_event> events;
  auto add = [&](int key, int value) {
    events.push_back(make_event(EV_KEY, static_cast<unsigned short>(key), value));
    events.push_back(make_event(EV_SYN, SYN_REPORT, 0));
  };
  for (int key : keys) add(key, 1);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) add(*it, 0);
  return events;
}

bool write_chord(int fd, Chord chord) {
  auto events = chord_events(chord);
  auto bytes = reinterpret_cast<const char*>(events.data());
  std::size_t left = events.size() * sizeof(input_event);
  // A write may take part of the buffer, so the loop goes on from the first unsent byte.
  while (left > 0) {
    ssize_t written = ::write(fd, bytes, left);
    // A signal that interrupts the write is no failure; the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

int open_uinput_keyboard(const char* path) {
  int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // Event types and keys must be declared before UI_DEV_CREATE, which fixes what the device can
  // send.
  bool ok = ::ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
  for (int key : CHORD_KEYS) ok = ok && ::ioctl(fd, UI_SET_KEYBIT, key) == 0;
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x1;
  setup.id.product = 0x1;
  // The struct starts zeroed, so copying one byte less than its size keeps the name terminated.
  std::strncpy(setup.name, UINPUT_NAME, UINPUT_MAX_NAME_SIZE - 1);
  ok = ok && ::ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    // close may overwrite errno, and the caller needs the original cause.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace dorlix::inputd
