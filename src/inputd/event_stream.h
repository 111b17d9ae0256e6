#pragma once

#include <linux/input.h>

#include <cstddef>
#include <vector>

namespace dorlix::inputd {

// Reassembles input_event structs from reads of any size: a read may end mid-struct, and the rest
// arrives with the next one.
class EventStream {
 public:
  // Appends `size` bytes and returns every event they complete.
  std::vector<input_event> feed(const void* data, std::size_t size);
  std::size_t pending() const { return partial_size_; }
  // The device ended: a torn tail is all that is lost.
  void reset() { partial_size_ = 0; }

 private:
  unsigned char partial_[sizeof(input_event)] = {};
  std::size_t partial_size_ = 0;
};

}  // namespace dorlix::inputd
