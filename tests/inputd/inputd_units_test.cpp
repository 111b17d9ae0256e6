/*
 * Tests the helper's building blocks without starting the helper: EventStream, which turns bytes
 * into input events, key_allowed, parse_request and write_chord. Events are built in memory and
 * fed in pieces, requests are plain strings, and a pipe takes the place of the virtual keyboard.
 * Nothing here needs a device, a bus or a running service.
 */
#include "inputd/chord.h"
#include "inputd/event_stream.h"
#include "inputd/protocol.h"
#include "inputd/request.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace dorlix::inputd {
namespace {

input_event key_event(int code, int value, long sec = 7, long usec = 42) {
  input_event event{};
  event.input_event_sec = sec;
  event.input_event_usec = usec;
  event.type = EV_KEY;
  event.code = static_cast<unsigned short>(code);
  event.value = value;
  return event;
}

TEST(InputdEventStream, ReassemblesStructsCutAtEveryByte) {
  input_event events[2] = {key_event(KEY_F8, 1, 100, 1), key_event(KEY_F8, 0, 102, 999999)};
  auto bytes = reinterpret_cast<const unsigned char*>(events);
  // Tries each split of the two structs, including the one exactly between them. Early cuts make
  // the first feed return nothing, later ones one event, but the sum must be two with no bytes
  // left over.
  for (std::size_t cut = 1; cut < sizeof events; ++cut) {
    // A new stream for each cut, so leftovers of one round cannot hide a fault in the next.
    EventStream stream;
    auto first = stream.feed(bytes, cut);
    auto second = stream.feed(bytes + cut, sizeof events - cut);
    first.insert(first.end(), second.begin(), second.end());
    ASSERT_EQ(first.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(first[0].value, 1);
    EXPECT_EQ(first[1].input_event_sec, 102);
    EXPECT_EQ(first[1].input_event_usec, 999999);
    EXPECT_EQ(stream.pending(), 0u);
  }
}

TEST(InputdEventStream, ByteByByteAndTornTail) {
  input_event event = key_event(KEY_F8, 1);
  auto bytes = reinterpret_cast<const unsigned char*>(&event);
  EventStream stream;
  std::vector<input_event> out;
  // Only the last byte completes the struct, so the other calls must return nothing.
  for (std::size_t i = 0; i < sizeof event; ++i) {
    auto got = stream.feed(bytes + i, 1);
    out.insert(out.end(), got.begin(), got.end());
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].code, KEY_F8);
  // Ten bytes are less than one struct: they yield no event and wait as pending.
  EXPECT_TRUE(stream.feed(bytes, 10).empty());
  EXPECT_EQ(stream.pending(), 10u);
  stream.reset();
  // After a reset the next struct starts fresh, not glued to the torn bytes.
  auto fresh = stream.feed(bytes, sizeof event);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].code, KEY_F8);
}

TEST(InputdKeys, TextKeysAreNeverAllowed) {
  // Modifiers, function keys and other keys that type nothing are allowed; letters, digits,
  // punctuation, keypad keys, Space, Tab, Enter and Backspace are not. 0, -1 and KEY_MAX + 1 check
  // the edges of the range.
  const std::vector<std::pair<int, bool>> cases = {
      {KEY_F8, true},
      {KEY_ESC, true},
      {KEY_LEFTCTRL, true},
      {KEY_RIGHTALT, true},
      {KEY_LEFTSHIFT, true},
      {KEY_RIGHTSHIFT, true},
      {KEY_CAPSLOCK, true},
      {KEY_PAUSE, true},
      {KEY_SCROLLLOCK, true},
      {KEY_INSERT, true},
      {KEY_F12, true},
      {KEY_LEFTMETA, true},
      {KEY_MAX, true},
      {0, false},
      {-1, false},
      {KEY_MAX + 1, false},
      {KEY_1, false},
      {KEY_0, false},
      {KEY_MINUS, false},
      {KEY_EQUAL, false},
      {KEY_BACKSPACE, false},
      {KEY_TAB, false},
      {KEY_Q, false},
      {KEY_P, false},
      {KEY_LEFTBRACE, false},
      {KEY_RIGHTBRACE, false},
      {KEY_ENTER, false},
      {KEY_A, false},
      {KEY_L, false},
      {KEY_SEMICOLON, false},
      {KEY_APOSTROPHE, false},
      {KEY_GRAVE, false},
      {KEY_BACKSLASH, false},
      {KEY_Z, false},
      {KEY_SLASH, false},
      {KEY_SPACE, false},
      {KEY_KP0, false},
      {KEY_KP7, false},
      {KEY_KPDOT, false},
      {KEY_KPENTER, false},
      {KEY_KPSLASH, false},
      {KEY_KPASTERISK, false},
      {KEY_KPMINUS, false},
      {KEY_KPPLUS, false},
      {KEY_102ND, false},
  };
  for (auto [code, allowed] : cases) EXPECT_EQ(key_allowed(code), allowed) << "code " << code;
}

TEST(InputdRequest, ParsesLines) {
  struct Case {
    std::string line;
    Request::Kind kind;
    std::vector<int> codes;
    // The code that was refused, as text and not as a number, because it may be too large for an
    // int.
    std::string refused;
  };
  // Three outcomes for a watch line: accepted, well formed with a refused code, or BAD. The
  // 20-digit number is refused as a code, while 130 digits make the line itself BAD. Spacing is
  // strict: a double or trailing space or a tab is BAD, and so are capitals.
  const std::vector<Case> cases = {
      {"watch 66", Request::WATCH, {66}, ""},
      {"watch", Request::WATCH, {}, ""},
      {"watch 1 29 42 54 56 58 59 66", Request::WATCH, {1, 29, 42, 54, 56, 58, 59, 66}, ""},
      {"watch 66 30", Request::WATCH, {66, 30}, "30"},
      {"watch 0", Request::WATCH, {0}, "0"},
      {"watch 99999999999999999999", Request::WATCH, {}, "99999999999999999999"},
      {"watch 1 2 3 4 5 6 7 8 9", Request::BAD, {}, ""},
      {"watch  66", Request::BAD, {}, ""},
      {"watch 66 ", Request::BAD, {}, ""},
      {"watch -1", Request::BAD, {}, ""},
      {"watch 6x", Request::BAD, {}, ""},
      {"watch\t66", Request::BAD, {}, ""},
      {"WATCH 66", Request::BAD, {}, ""},
      {"send paste", Request::SEND, {}, ""},
      {"send terminal-paste", Request::SEND, {}, ""},
      {"send enter", Request::SEND, {}, ""},
      {"send a", Request::BAD, {}, ""},
      {"send paste now", Request::BAD, {}, ""},
      {"send", Request::BAD, {}, ""},
      {"", Request::BAD, {}, ""},
      {"hello", Request::BAD, {}, ""},
      {std::string("watch 66\x01", 9), Request::BAD, {}, ""},
      {"watch 66\xc3\xa9", Request::BAD, {}, ""},
      {"watch " + std::string(130, '1'), Request::BAD, {}, ""},
  };
  for (const auto& c : cases) {
    Request request = parse_request(c.line);
    EXPECT_EQ(request.kind, c.kind) << c.line;
    EXPECT_EQ(request.refused_code, c.refused) << c.line;
    // The codes are compared only for an accepted request; with a refused one, what the list holds
    // is left open.
    if (c.kind == Request::WATCH && c.refused.empty()) {
      EXPECT_EQ(request.codes, c.codes) << c.line;
    }
  }
  // The table has no column for the chord, so it is checked here.
  EXPECT_EQ(parse_request("send terminal-paste").chord, Chord::TERMINAL_PASTE);
  EXPECT_EQ(parse_request("send enter").chord, Chord::ENTER);
}

// What a pipe in place of the virtual keyboard receives for each chord.
TEST(InputdChord, WritesExactSequences) {
  using Step = std::pair<int, int>;  // key, value; each followed by a sync
  // Keys are released in the reverse order of their presses, so the modifiers are down for as long
  // as V is.
  const std::vector<std::pair<Chord, std::vector<Step>>> cases = {
      {Chord::PASTE, {{KEY_LEFTCTRL, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTCTRL, 0}}},
      {Chord::TERMINAL_PASTE,
       {{KEY_LEFTCTRL, 1}, {KEY_LEFTSHIFT, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTSHIFT, 0}, {KEY_LEFTCTRL, 0}}},
      {Chord::ENTER, {{KEY_ENTER, 1}, {KEY_ENTER, 0}}},
  };
  for (const auto& [chord, steps] : cases) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_TRUE(write_chord(pipe_fds[1], chord));
    ::close(pipe_fds[1]);
    // Room for one event more than expected, so an extra one would show in the size. Paste has 4
    // steps, each with its sync, which makes 8 events in a buffer for 9.
    std::vector<input_event> got(steps.size() * 2 + 1);
    // One read is enough: the whole sequence was written before and is waiting in the pipe.
    ssize_t size = ::read(pipe_fds[0], got.data(), got.size() * sizeof(input_event));
    ::close(pipe_fds[0]);
    ASSERT_EQ(size, static_cast<ssize_t>(steps.size() * 2 * sizeof(input_event)));
    // Keys stand at the even places and their syncs at the odd ones: step 1 is at 2 and 3.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(got[2 * i].type, EV_KEY);
      EXPECT_EQ(got[2 * i].code, steps[i].first) << "step " << i;
      EXPECT_EQ(got[2 * i].value, steps[i].second) << "step " << i;
      EXPECT_EQ(got[2 * i + 1].type, EV_SYN);
      EXPECT_EQ(got[2 * i + 1].code, SYN_REPORT);
    }
  }
}

TEST(InputdChord, ReportsAFailedWrite) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process; ignored,
  // it becomes an error that write_chord can report.
  auto old_handler = std::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  EXPECT_FALSE(write_chord(pipe_fds[1], Chord::PASTE));
  ::close(pipe_fds[1]);
  // The handler belongs to the whole process, so the old one is put back for the tests that
  // follow.
  std::signal(SIGPIPE, old_handler);
  // An invalid descriptor fails without any signal, so this needs no handler.
  EXPECT_FALSE(write_chord(-1, Chord::ENTER));
}

}  // namespace
}  // namespace dorlix::inputd
