#pragma once

#include "audio/input_stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dorlix::test {

// An input device the test drives itself: it counts opens and closes, can refuse to open or
// fail to close, and delivers nothing; tests hand blocks to Recorder::on_block.
class FakeInput {
 public:
  int opens = 0;
  int closes = 0;
  bool fail_open = false;
  bool fail_close = false;

  StreamOpener opener() {
    return [this](int, BlockCallback) -> std::unique_ptr<InputStream> {
      if (fail_open) throw AudioDeviceError("Не вдалося відкрити мікрофон: пристрій зник");
      ++opens;
      return std::make_unique<Stream>(*this);
    };
  }

 private:
  class Stream : public InputStream {
   public:
    explicit Stream(FakeInput& device) : device_(device) {}
    void close() override {
      ++device_.closes;
      if (device_.fail_close) throw AudioDeviceError("close failed");
    }

   private:
    FakeInput& device_;
  };
};

// A block of `bytes` bytes whose every sample holds `id`, so a recording can be read back
// as the sequence of blocks it holds.
inline std::string numbered_block(std::uint16_t id, std::size_t bytes) {
  std::string block(bytes, '\0');
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    block[i] = static_cast<char>(id & 0xFF);
    block[i + 1] = static_cast<char>(id >> 8);
  }
  return block;
}

inline std::vector<int> block_ids(const std::string& pcm, std::size_t block_bytes) {
  std::vector<int> ids;
  for (std::size_t at = 0; at + block_bytes <= pcm.size(); at += block_bytes)
    ids.push_back(static_cast<unsigned char>(pcm[at]) | (static_cast<unsigned char>(pcm[at + 1]) << 8));
  return ids;
}

}  // namespace dorlix::test
