#pragma once
// In-memory byte stream: the test feeds the client's bytes (all at once or later from another
// thread) and reads back what the connection wrote.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "websocket/ByteStream.h"

class TMemoryStream : public TByteStream {
 public:
  void Feed(const std::string& bytes) {
    std::lock_guard lock(m_);
    in_ += bytes;
    cv_.notify_all();
  }
  // The client closes its side: reads past the fed bytes fail.
  void EndInput() {
    std::lock_guard lock(m_);
    inputEnded_ = true;
    cv_.notify_all();
  }
  std::string Written() {
    std::lock_guard lock(m_);
    return out_;
  }
  std::string TakeWritten() {
    std::lock_guard lock(m_);
    std::string s;
    s.swap(out_);
    return s;
  }

  size_t ReadSome(uint8_t* dst, size_t max) override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return pos_ < in_.size() || Ended(); });
    if (pos_ == in_.size()) throw std::runtime_error("stream ended");
    size_t n = std::min(max, in_.size() - pos_);
    std::memcpy(dst, in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool WaitForData(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return pos_ < in_.size() || Ended(); });
  }
  size_t Buffered() override {
    std::lock_guard lock(m_);
    return in_.size() - pos_;
  }
  // The client stops taking what is written: writes wait for their deadline (or for
  // ResumeReading) as on a full socket.
  void StopReading() {
    std::lock_guard lock(m_);
    reading_ = false;
  }
  void ResumeReading() {
    std::lock_guard lock(m_);
    reading_ = true;
    cv_.notify_all();
  }

  void Write(const uint8_t* data, size_t size, std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(m_);
    if (!cv_.wait_until(lock, deadline, [&] { return reading_ || !connected_; })) {
      connected_ = false;
      cv_.notify_all();
      throw EStreamTimedOut("the client stopped reading");
    }
    if (!connected_) throw std::runtime_error("write on a closed stream");
    out_.append(reinterpret_cast<const char*>(data), size);
  }
  void Disconnect() override {
    std::lock_guard lock(m_);
    connected_ = false;
    cv_.notify_all();
  }
  bool Connected() const override {
    std::lock_guard lock(m_);
    return connected_;
  }

 private:
  bool Ended() const { return inputEnded_ || !connected_; }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string in_, out_;
  size_t pos_ = 0;
  bool inputEnded_ = false;
  bool connected_ = true;
  bool reading_ = true;
};
