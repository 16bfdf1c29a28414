#pragma once
// The byte stream a WebSocket connection runs on: the TLS socket in the service, an in-memory
// stream in tests.
#include <chrono>
#include <cstddef>
#include <cstdint>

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
  // Writes all bytes or throws.
  virtual void Write(const uint8_t* data, size_t size) = 0;
  // Ends the stream; a blocked reader wakes and fails.
  virtual void Disconnect() = 0;
  virtual bool Connected() const = 0;
};
