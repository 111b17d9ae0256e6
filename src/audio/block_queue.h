#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dorlix {

// Hands whole blocks from one producer thread (the audio callback) to one consumer at a time,
// without locks or allocation: the storage is fixed when the queue is made. A block that does
// not fit is refused, never split.
class BlockQueue {
 public:
  BlockQueue(std::size_t capacity_bytes, std::size_t capacity_blocks);

  // Producer side. False when the block does not fit.
  bool push(const void* data, std::size_t bytes);

  // Consumer side: calls fn(first, second) for each waiting block in order; a block that wraps
  // around the end of the storage arrives in two pieces (second is empty otherwise).
  template <class Fn>
  std::size_t drain(Fn&& fn) {
    const std::uint64_t published = blocks_written_.load(std::memory_order_acquire);
    std::uint64_t read = blocks_read_.load(std::memory_order_relaxed);
    const std::size_t count = static_cast<std::size_t>(published - read);
    for (; read != published; ++read) {
      const std::size_t n = sizes_[read % sizes_.size()];
      const std::size_t at = static_cast<std::size_t>(bytes_read_ % bytes_.size());
      const std::size_t head = std::min(n, bytes_.size() - at);
      fn(std::string_view(bytes_.data() + at, head), std::string_view(bytes_.data(), n - head));
      bytes_read_ += n;
      bytes_read_published_.store(bytes_read_, std::memory_order_release);
      blocks_read_.store(read + 1, std::memory_order_release);
    }
    return count;
  }

  // Consumer side: forgets every waiting block.
  void clear() {
    drain([](std::string_view, std::string_view) {});
  }

 private:
  std::vector<char> bytes_;
  std::vector<std::uint32_t> sizes_;
  // Producer-owned.
  std::uint64_t bytes_written_ = 0;
  // Consumer-owned.
  std::uint64_t bytes_read_ = 0;
  std::atomic<std::uint64_t> blocks_written_{0};
  std::atomic<std::uint64_t> blocks_read_{0};
  std::atomic<std::uint64_t> bytes_read_published_{0};
};

}  // namespace dorlix
