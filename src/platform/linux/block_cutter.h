#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace dorlix {

// Cuts a byte stream that arrives in pieces of any size (a sound server promises neither whole
// samples nor a fixed piece size) into blocks of exactly `block_bytes`. The tail of a piece
// waits for the next one; storage is fixed when the cutter is made, so feeding never allocates.
class BlockCutter {
 public:
  explicit BlockCutter(std::size_t block_bytes) : pending_(block_bytes) {}

  // Calls deliver(data, block_bytes) for every whole block that `data` completes, in order.
  template <class Deliver>
  void feed(const char* data, std::size_t bytes, Deliver&& deliver) {
    const std::size_t block = pending_.size();
    if (filled_ > 0) {
      const std::size_t take = std::min(bytes, block - filled_);
      std::memcpy(pending_.data() + filled_, data, take);
      filled_ += take;
      data += take;
      bytes -= take;
      if (filled_ < block) return;
      deliver(static_cast<const void*>(pending_.data()), block);
      filled_ = 0;
    }
    // Whole blocks go straight from the server's memory.
    for (; bytes >= block; data += block, bytes -= block) deliver(static_cast<const void*>(data), block);
    std::memcpy(pending_.data(), data, bytes);
    filled_ = bytes;
  }

  std::size_t block_bytes() const { return pending_.size(); }
  std::size_t pending_bytes() const { return filled_; }

 private:
  std::vector<char> pending_;
  std::size_t filled_ = 0;
};

}  // namespace dorlix
