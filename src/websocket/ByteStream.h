#pragma once
// The byte stream a WebSocket connection runs on: the TLS socket in the service, an in-memory
// stream in tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

// A peer that missed a deadline of its connection: the stream has been ended.
class EStreamTimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TByteStream {
 public:
  virtual ~TByteStream() = default;

  // Blocks until at least one byte is available and returns 1..max bytes. Throws when the
  // stream has ended.
  virtual size_t ReadSome(uint8_t* dst, size_t max) = 0;
  // Waits up to `timeout`; true when a read would return at once (data, or the end).
  virtual bool WaitForData(std::chrono::milliseconds timeout) = 0;
  // Bytes that can be read right now without waiting.
  virtual size_t Buffered() = 0;
  // Writes all bytes or throws. When the peer has not taken them all by `deadline`, the stream is
  // ended and EStreamTimedOut thrown: a client that stops reading cannot hold the writer.
  virtual void Write(const uint8_t* data, size_t size, std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the stream; a blocked reader wakes and fails.
  virtual void Disconnect() = 0;
  virtual bool Connected() const = 0;
};
