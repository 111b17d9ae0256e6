#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorlix {

// The last whole blocks heard while not recording, never more than `max_bytes` in all.
// Storage is fixed when the ring is made, so pushing never allocates.
class PrerollRing {
 public:
  explicit PrerollRing(std::size_t max_bytes);

  // Adds a block (given in one or two pieces) and drops the oldest blocks until it fits;
  // a block larger than the maximum empties the ring and is dropped as well.
  void push(std::string_view first, std::string_view second = {});
  // Appends the held blocks, oldest first, to `out` and empties the ring.
  void move_to(std::string& out);
  void clear();

  std::size_t bytes() const { return bytes_; }
  std::size_t blocks() const { return count_; }

 private:
  void pop_oldest();
  void put(std::string_view piece);

  std::vector<char> ring_;
  std::vector<std::uint32_t> sizes_;
  std::size_t max_bytes_;
  std::size_t start_ = 0;  // offset of the oldest byte in ring_
  std::size_t bytes_ = 0;  // `_preroll_bytes`
  std::size_t first_ = 0;  // index of the oldest block in sizes_
  std::size_t count_ = 0;
};

}  // namespace dorlix
