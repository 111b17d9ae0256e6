#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace dorlix {

// One piece of a source's audio on its way to transcription.
struct Piece {
  std::vector<std::int16_t> samples;
  int rate = 0;
  double time = 0;  // wall-clock seconds at which the piece was cut
};

// First in, first out, between a chunker (capture thread) and its worker.
class PieceQueue {
 public:
  void push(Piece piece) {
    {
      std::lock_guard lock(mutex_);
      pieces_.push_back(std::move(piece));
    }
    ready_.notify_one();
  }

  // Nothing when `seconds` pass, or at once once the queue is closed and empty.
  std::optional<Piece> pop_wait(double seconds) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !pieces_.empty() || closed_; });
    if (pieces_.empty()) return {};
    return take_locked();
  }

  // No more pieces will come: a waiting worker need not sit out its wait before it ends.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  std::optional<Piece> try_pop() {
    std::lock_guard lock(mutex_);
    if (pieces_.empty()) return {};
    return take_locked();
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return pieces_.empty();
  }

 private:
  Piece take_locked() {
    Piece piece = std::move(pieces_.front());
    pieces_.pop_front();
    return piece;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Piece> pieces_;
  bool closed_ = false;
};

}  // namespace dorlix
