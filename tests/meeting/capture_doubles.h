#pragma once

#include "meeting/capture.h"
#include "platform/system_audio.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dorlix::test {

// The meeting's router as a capture sees it: keeps every block it is fed.
class RecordingSink : public AudioSink {
 public:
  explicit RecordingSink(int rate) : rate_(rate) {}
  void feed(std::span<const std::int16_t> block) override {
    std::lock_guard lock(mutex_);
    // The block is copied because the span only borrows the caller's memory.
    blocks_.emplace_back(block.begin(), block.end());
  }
  int sample_rate() const override { return rate_; }
  void set_sample_rate(int rate) override { rate_ = rate; }
  void flush() override {}

  std::vector<std::vector<std::int16_t>> blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  // Puts the blocks end to end, so that their length can be compared with a spool file at two
  // bytes a sample.
  std::vector<std::int16_t> joined() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int16_t> all;
    for (const auto& b : blocks_) all.insert(all.end(), b.begin(), b.end());
    return all;
  }

 private:
  // Atomic because it is read and set without the mutex.
  std::atomic<int> rate_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::int16_t>> blocks_;
};

// Console lines collected from any thread.
class ConsoleLines {
 public:
  // The returned function keeps a pointer to this object, which therefore has to outlive whatever
  // holds the function.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  int count_starting(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The system's output devices as the test sets them: which one is the default, which opens
// fail, and an open that waits until the test lets it go.
class FakeSystemAudio : public SystemAudio {
 public:
  class Stream : public ServerCapture {
   public:
    explicit Stream(CaptureBlockFn fn) : fn_(std::move(fn)) {}
    void close() override { closed = true; }
    bool failed() const override { return broken.load(); }
    std::string failure() const override { return broken ? "gone" : ""; }
    // What the sound server's thread would do with one piece of the device's bytes.
    void deliver(const void* data, std::size_t bytes) {
      // Runs the capture's callback on the calling thread; bytes that come after close() are
      // dropped.
      if (!closed) fn_(data, bytes);
    }
    std::atomic<bool> closed{false};
    // Set by the test to make the stream report a failure.
    std::atomic<bool> broken{false};

   private:
    CaptureBlockFn fn_;
  };

  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    OutputDevice current;
    std::string query_error;  // non-empty: default_output throws it
    // Counts down: with 2, the next two opens throw and the third succeeds.
    int failing_opens = 0;
    bool hold_opens = false;
    // Lets a test wait on cv until an open is really being held before it goes on.
    int opens_waiting = 0;
    // Holds successful opens only, in order, and matches opened_indexes entry for entry. Closed
    // streams stay in it, so a test can still ask whether one was closed.
    std::vector<std::shared_ptr<Stream>> streams;
    std::vector<int> opened_indexes;

    void set_default(OutputDevice device) {
      std::lock_guard lock(mutex);
      current = std::move(device);
    }
    std::shared_ptr<Stream> last() {
      std::lock_guard lock(mutex);
      // Null until an open has succeeded.
      return streams.empty() ? nullptr : streams.back();
    }
    void release_opens() {
      std::lock_guard lock(mutex);
      hold_opens = false;
      cv.notify_all();
    }
  };

  explicit FakeSystemAudio(std::shared_ptr<State> state) : state_(std::move(state)) {}

  OutputDevice default_output() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->query_error.empty()) throw SystemAudioError(state_->query_error);
    return state_->current;
  }

  std::unique_ptr<ServerCapture> open(const OutputDevice& device, std::size_t, CaptureBlockFn on_block) override {
    std::unique_lock lock(state_->mutex);
    ++state_->opens_waiting;
    state_->cv.notify_all();
    // Waiting gives up the mutex, so the test can still change the State and call release_opens().
    // Failures are looked at after the wait, so one set while the open is held still applies to
    // it.
    state_->cv.wait(lock, [&] { return !state_->hold_opens; });
    --state_->opens_waiting;
    if (state_->failing_opens > 0) {
      --state_->failing_opens;
      throw SystemAudioError("Не вдалося відкрити loopback-пристрій '" + device.name + "': busy");
    }
    auto stream = std::make_shared<Stream>(std::move(on_block));
    state_->streams.push_back(stream);
    state_->opened_indexes.push_back(device.index);
    // The caller gets a Handle, since the stream itself must stay alive in the State for the test.
    return std::make_unique<Handle>(stream);
  }

 private:
  // The capture owns its stream; the test keeps a second reference to drive it.
  class Handle : public ServerCapture {
   public:
    explicit Handle(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
    // Dropping the capture closes the stream just as close() does, so a test sees closed either
    // way.
    ~Handle() override { s_->close(); }
    void close() override { s_->close(); }
    bool failed() const override { return s_->failed(); }
    std::string failure() const override { return s_->failure(); }

   private:
    std::shared_ptr<Stream> s_;
  };

  std::shared_ptr<State> state_;
};

// The source name follows from the index: device 3 has the source "src3".
inline OutputDevice output_device(int index, std::string name, int rate, int channels) {
  OutputDevice d;
  d.index = index;
  d.name = std::move(name);
  d.source = "src" + std::to_string(index);
  d.sample_rate = rate;
  d.channels = channels;
  return d;
}

}  // namespace dorlix::test
