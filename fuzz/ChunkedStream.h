#pragma once
// A byte stream over fuzz input that hands out its bytes in pieces of chosen sizes, as a network
// would, and ends where the input ends.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/ByteStream.h"

class TChunkedStream : public TByteStream {
 public:
  TChunkedStream(std::string_view bytes, std::vector<size_t> chunks) : bytes_(bytes), chunks_(std::move(chunks)) {}

  size_t ReadSome(uint8_t* dst, size_t max) override {
    if (pos_ == bytes_.size() || !connected_) throw std::runtime_error("stream ended");
    size_t n = std::min({max, bytes_.size() - pos_, ChunkLeft()});
    std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    chunkUsed_ += n;
    return n;
  }
  // The next piece is always "there"; the end shows as a failing read, as on a socket.
  bool WaitForData(std::chrono::milliseconds) override { return true; }
  size_t Buffered() override { return std::min(bytes_.size() - pos_, ChunkLeft()); }
  void Write(const uint8_t*, size_t size, std::chrono::steady_clock::time_point) override {
    if (!connected_) throw std::runtime_error("write on a closed stream");
    written_ += size;
  }
  void Disconnect() override { connected_ = false; }
  bool Connected() const override { return connected_; }

 private:
  size_t ChunkLeft() {
    while (chunk_ < chunks_.size() && chunkUsed_ >= chunks_[chunk_]) {
      ++chunk_;
      chunkUsed_ = 0;
    }
    return chunk_ < chunks_.size() ? chunks_[chunk_] - chunkUsed_ : bytes_.size();
  }

  std::string_view bytes_;
  std::vector<size_t> chunks_;
  size_t chunk_ = 0, chunkUsed_ = 0, pos_ = 0, written_ = 0;
  bool connected_ = true;
};
