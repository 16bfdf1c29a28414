// The WebSocket side of a connection fed hostile bytes: the opening request, then frames, cut
// into pieces at random places. The first input bytes choose the piece sizes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ChunkedStream.h"
#include "websocket/MessageBudget.h"
#include "websocket/WebSocketConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // byte 0: how many piece sizes follow (0..15); then one byte per size (1..256)
  if (size == 0) return 0;
  size_t count = data[0] & 0x0F;
  if (size < 1 + count) return 0;
  std::vector<size_t> chunks;
  for (size_t i = 0; i < count; ++i) chunks.push_back(static_cast<size_t>(data[1 + i]) + 1);
  std::string_view bytes(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);

  TChunkedStream stream(bytes, std::move(chunks));
  // Small caps, so the limits are reached with small inputs.
  TMessageBudget budget(4096);
  TWebSocketConnection::TLimits limits;
  limits.payloadSilence = std::chrono::milliseconds(0);
  limits.maxMessageSize = 2048;
  limits.maxOpeningRequest = 1024;
  limits.budget = &budget;
  {
    TWebSocketConnection conn(stream, nullptr, limits);
    try {
      conn.WebSocketHandshake();
      while (conn.Connected()) {
        std::string text;
        conn.DecodeWebSocketFrame(text);
        // a delivered message (inflated ones at their inflated size) stays within the budget
        if (budget.Held() > budget.Limit()) __builtin_trap();
      }
    } catch (const std::runtime_error&) {
      // the input ended
    }
  }
  if (budget.Held() != 0) __builtin_trap();  // every message gives its share back
  return 0;
}
