/*
 * Cuts a byte stream into whole input events, carrying an unfinished one over to the next feed.
 */
#include "inputd/event_stream.h"

#include <cstring>

namespace dorlix::inputd {

std::vector<input_event> EventStream::feed(const void* data, std::size_t size) {
  std::vector<input_event> events;
  auto bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // Takes no more than the current event still lacks.
    std::size_t take = std::min(size, sizeof(input_event) - partial_size_);
    std::memcpy(partial_ + partial_size_, bytes, take);
    partial_size_ += take;
    bytes += take;
    size -= take;
    if (partial_size_ == sizeof(input_event)) {
      // Copied out because the byte buffer has no alignment guarantee for the struct.
      input_event event;
      std::memcpy(&event, partial_, sizeof event);
      events.push_back(event);
      partial_size_ = 0;
    }
  }
  return events;
}

}  // namespace dorlix::inputd
