/*
 * Keeps bytes and block lengths in two circular arrays that advance together, so eviction removes
 * whole blocks. Nothing here locks; callers must serialise access.
 */
#include "audio/preroll_ring.h"

#include <algorithm>
#include <cstring>

namespace dorlix {

// Every held block has at least one byte, so max_bytes + 1 size slots always suffice.
PrerollRing::PrerollRing(std::size_t max_bytes)
    : ring_(std::max<std::size_t>(max_bytes, 1)), sizes_(max_bytes + 1), max_bytes_(max_bytes) {}

void PrerollRing::push(std::string_view first, std::string_view second) {
  const std::size_t n = first.size() + second.size();
  if (n == 0) return;
  // With a maximum of 0 every non-empty block ends here, so the modulo arithmetic below never
  // runs.
  if (n > max_bytes_) {
    clear();
    return;
  }
  while (bytes_ + n > max_bytes_) pop_oldest();
  put(first);
  put(second);
  // One length covers both pieces, so they are later evicted together.
  sizes_[(first_ + count_) % sizes_.size()] = static_cast<std::uint32_t>(n);
  ++count_;
}

void PrerollRing::put(std::string_view piece) {
  if (piece.empty()) return;
  const std::size_t at = (start_ + bytes_) % ring_.size();
  // Splits a piece at the array's end: with 10 bytes of storage, start_ 6 and bytes_ 2, a 5-byte
  // piece puts 2 bytes at offset 8 and 3 at 0.
  const std::size_t head = std::min(piece.size(), ring_.size() - at);
  std::memcpy(ring_.data() + at, piece.data(), head);
  std::memcpy(ring_.data(), piece.data() + head, piece.size() - head);
  bytes_ += piece.size();
}

void PrerollRing::pop_oldest() {
  const std::size_t n = sizes_[first_];
  start_ = (start_ + n) % ring_.size();
  bytes_ -= n;
  first_ = (first_ + 1) % sizes_.size();
  --count_;
}

void PrerollRing::move_to(std::string& out) {
  // Unwrapped data makes the second append empty.
  const std::size_t head = std::min(bytes_, ring_.size() - start_);
  out.append(ring_.data() + start_, head);
  out.append(ring_.data(), bytes_ - head);
  clear();
}

void PrerollRing::clear() { start_ = bytes_ = first_ = count_ = 0; }

}  // namespace dorlix
