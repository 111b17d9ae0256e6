/*
 * Copies blocks of varying size into a byte ring and their sizes into a second ring, refusing a
 * block that does not fit whole; the plain bytes_written_ allows only one writing thread.
 */
#include "audio/block_queue.h"

#include <algorithm>
#include <cstring>

namespace dorlix {

// At least 1 each, so the modulo in push never divides by zero.
BlockQueue::BlockQueue(std::size_t capacity_bytes, std::size_t capacity_blocks)
    : bytes_(std::max<std::size_t>(capacity_bytes, 1)), sizes_(std::max<std::size_t>(capacity_blocks, 1)) {}

bool BlockQueue::push(const void* data, std::size_t bytes) {
  const std::uint64_t blocks = blocks_written_.load(std::memory_order_relaxed);
  if (blocks - blocks_read_.load(std::memory_order_acquire) >= sizes_.size()) return false;
  const std::uint64_t used = bytes_written_ - bytes_read_published_.load(std::memory_order_acquire);
  if (bytes > bytes_.size() - used) return false;
  const std::size_t at = static_cast<std::size_t>(bytes_written_ % bytes_.size());
  // With capacity 10, position 8 and 5 bytes, two go at the end and three at the front.
  const std::size_t head = std::min(bytes, bytes_.size() - at);
  const char* src = static_cast<const char*>(data);
  std::memcpy(bytes_.data() + at, src, head);
  std::memcpy(bytes_.data(), src + head, bytes - head);
  sizes_[blocks % sizes_.size()] = static_cast<std::uint32_t>(bytes);
  bytes_written_ += bytes;
  // Released last, so a reader acquiring the new count finds bytes and size in place.
  blocks_written_.store(blocks + 1, std::memory_order_release);
  return true;
}

}  // namespace dorlix
