#include "platform/linux/inputd_client.h"

#include "core/log.h"
#include "core/threads.h"
#include "inputd/protocol.h"
#include "platform/linux/inputd_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

namespace dorlix {
namespace {

using inputd_wire::parse_int;
using inputd_wire::words_of;

double wall_now_s() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// "S.UUUUUU" on the kernel's wall clock; a stamp far from now (a device on another clock) is
// taken as now.
double key_time(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text has to be a finite number: strtod leaves end at the start when it read nothing
  // and at the first leftover character otherwise, so "12x" gives 0.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) return 0;
  // With the clock at 1000 s, a stamp of 999.75 is kept, while 930 is 70 s off and gives 0.
  return std::fabs(value - wall_now_s()) > 60 ? 0 : value;
}

}  // namespace

InputdClient::InputdClient(std::string socket_path, std::function<void(const std::string&)> toast,
                           std::chrono::milliseconds timeout)
    : path_(std::move(socket_path)), toast_(std::move(toast)), timeout_(timeout) {}

InputdClient::~InputdClient() {
  // Set before the shutdown, so that the reader, once woken, ends without reporting a lost
  // connection.
  closing_ = true;
  {
    std::lock_guard lock(mutex_);
    // Shutdown wakes the reader out of its endless poll but keeps the descriptor open; the reader
    // closes it itself. The lock must be released before the join, since the reader takes it on
    // its way out.
    if (stream_.is_open()) ::shutdown(stream_.fd(), SHUT_RDWR);
  }
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

void InputdClient::connect() {
  std::lock_guard connecting(connect_mutex_);
  if (connected_) return;
  if (reader_.joinable()) {
    // The last connection's reader has ended or is ending; it may be the caller itself.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  UnixStream stream;
  try {
    stream = UnixStream::connect(path_, timeout_);
  } catch (const IpcError& e) {
    throw std::runtime_error(std::string("the key helper is not reachable: ") + e.what());
  }
  // Byte by byte, so nothing after the greeting is taken from the reader.
  std::string hello;
  const auto deadline = IpcClock::now() + timeout_;
  while (true) {
    char c = 0;
    try {
      stream.read_exact(&c, 1, std::chrono::milliseconds(ms_left(deadline)));
    } catch (const IpcError& e) {
      throw std::runtime_error(hello.empty() ? std::string("the key helper did not greet this user: ") + e.what()
                                             : std::string("the key helper's greeting broke off: ") + e.what());
    }
    if (c == '\n') break;
    hello += c;
    if (hello.size() > inputd::MAX_LINE) throw std::runtime_error("the key helper's greeting is too long");
  }
  if (hello == "error " + std::string(inputd::ERR_BUSY)) {
    throw std::runtime_error("the key helper already serves another client");
  }
  if (hello != inputd::HELLO_UINPUT_ON && hello != inputd::HELLO_UINPUT_OFF) {
    throw std::runtime_error("the key helper speaks another protocol: " + hello.substr(0, 40));
  }
  const int fd = stream.fd();
  {
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
    pending_.clear();
  }
  uinput_ = hello == inputd::HELLO_UINPUT_ON;
  connected_ = true;
  logger(LOG_KBD)->info("{}: connected ({})", INPUTD_BACKEND, hello);
  reader_ = start_thread(std::string(INPUTD_BACKEND), [this, fd] { run(fd); });
}

void InputdClient::run(int fd) {
  std::string buffer;
  std::string reason = "the helper closed the connection";
  char chunk[1024];
  while (!closing_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      reason = std::string("poll: ") + std::strerror(errno);
      break;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      reason = std::string("read: ") + std::strerror(errno);
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      handle_line(buffer.substr(start, end - start));
    }
    buffer.erase(0, start);
    if (buffer.size() > inputd::MAX_LINE) {
      reason = "the helper sent a line that is too long";
      break;
    }
  }
  std::deque<OnAnswer> unanswered;
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    unanswered.swap(pending_);
    stream_.close();
  }
  for (const auto& on_answer : unanswered) on_answer(std::nullopt);
  if (closing_) return;
  logger(LOG_KBD)->warn("{}: {}", INPUTD_BACKEND, reason);
  InputdEvent lost;
  lost.kind = InputdEvent::Kind::lost;
  lost.reason = reason;
  deliver(lost);
}

void InputdClient::handle_line(const std::string& line) {
  const std::vector<std::string> words = words_of(line);
  if (words.empty()) return;
  if (words[0] == inputd::ANSWER_OK || words[0] == inputd::ANSWER_ERROR) {
    OnAnswer on_answer;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        logger(LOG_KBD)->warn("{}: an answer nobody asked for: {}", INPUTD_BACKEND, line.substr(0, 40));
        return;
      }
      on_answer = std::move(pending_.front());
      pending_.pop_front();
    }
    on_answer(line);
    return;
  }
  InputdEvent event;
  if (words[0] == inputd::EV_KEY_WORD && words.size() == 4 &&
      (words[2] == inputd::DIRECTION_DOWN || words[2] == inputd::DIRECTION_UP)) {
    const auto code = parse_int(words[1]);
    if (!code) return;
    event.kind = InputdEvent::Kind::key;
    event.code = *code;
    event.down = words[2] == inputd::DIRECTION_DOWN;
    event.at_s = key_time(words[3]);
  } else if (words[0] == inputd::EV_STATE_WORD && words.size() == 2 &&
             (words[1] == inputd::STATE_ACTIVE || words[1] == inputd::STATE_INACTIVE)) {
    event.kind = InputdEvent::Kind::state;
    event.active = words[1] == inputd::STATE_ACTIVE;
  } else {
    logger(LOG_KBD)->debug("{}: line ignored: {}", INPUTD_BACKEND, line.substr(0, 40));
    return;
  }
  deliver(event);
}

void InputdClient::deliver(const InputdEvent& event) {
  // Held while the sink runs, so clear_sink() on another thread returns only after a delivery in
  // progress is over. It is recursive because the sink may change the sink from inside.
  std::lock_guard lock(sink_mutex_);
  if (sink_) sink_(event);
}

bool InputdClient::send(const std::string& line, OnAnswer on_answer) {
  std::lock_guard lock(mutex_);
  if (!connected_ || !stream_.is_open()) return false;
  pending_.push_back(std::move(on_answer));
  try {
    stream_.write_all(line + "\n", timeout_);
  } catch (const IpcError& e) {
    pending_.pop_back();
    logger(LOG_KBD)->warn("{}: writing failed: {}", INPUTD_BACKEND, e.what());
    // The reader sees the end and tells everyone.
    ::shutdown(stream_.fd(), SHUT_RDWR);
    return false;
  }
  return true;
}

std::optional<std::string> InputdClient::request(const std::string& line) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> answer;
  };
  auto slot = std::make_shared<Slot>();
  const bool sent = send(line, [slot](const std::optional<std::string>& answer) {
    std::lock_guard lock(slot->mutex);
    slot->answer = answer;
    slot->done = true;
    slot->done_cv.notify_all();
  });
  if (!sent) return std::nullopt;
  std::unique_lock lock(slot->mutex);
  if (!slot->done_cv.wait_for(lock, timeout_, [&] { return slot->done; })) {
    logger(LOG_KBD)->warn("{}: no answer to '{}' within {} ms", INPUTD_BACKEND, line, timeout_.count());
  }
  return slot->answer;
}

int InputdClient::set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
  // Tokens start at 1, which leaves 0 free to mean no sink.
  return ++sink_token_;
}

void InputdClient::clear_sink(int token) {
  std::lock_guard lock(sink_mutex_);
  // An old owner that clears late does not remove the sink of a newer one.
  if (token == sink_token_) sink_ = nullptr;
}

void InputdClient::toast(const std::string& text) const {
  if (toast_) toast_(text);
}

bool InputdClient::first_time(const std::string& what) {
  std::lock_guard lock(told_mutex_);
  if (std::find(told_.begin(), told_.end(), what) != told_.end()) return false;
  told_.push_back(what);
  return true;
}

std::string inputd_socket_path() {
  const char* env = std::getenv(inputd::SOCKET_ENV);
  // A variable that is set but empty counts as not set.
  return env && *env ? std::string(env) : std::string(inputd::DEFAULT_SOCKET);
}

// Tells only that something accepts connections there. The greeting is not read, so a helper busy
// with another client also gives true.
bool inputd_listening(const std::string& socket_path) {
  std::error_code error;
  if (!std::filesystem::is_socket(socket_path, error)) return false;
  try {
    UnixStream::connect(socket_path, std::chrono::milliseconds(300));
    return true;
  } catch (const IpcError&) {
    return false;
  }
}

std::shared_ptr<InputdClient> make_inputd_client(std::string socket_path, std::function<void(const std::string&)> toast,
                                                 std::chrono::milliseconds timeout) {
  return std::make_shared<InputdClient>(std::move(socket_path), std::move(toast), timeout);
}

bool inputd_connect(InputdClient& client) {
  try {
    client.connect();
    return true;
  } catch (const std::exception& e) {
    logger(LOG_KBD)->info("{}: {}", INPUTD_BACKEND, e.what());
    return false;
  }
}

// uinput_ keeps its last value after the connection ends, so it counts only together with
// connected().
bool inputd_has_uinput(const InputdClient& client) { return client.connected() && client.uinput(); }

}  // namespace dorlix
