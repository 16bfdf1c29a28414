#pragma once
// One WebSocket connection on top of a byte stream: answers the opening handshake, reads whole
// client messages and writes text frames. The stream may be a TLS socket or, in tests, memory.
//
//   TWebSocketConnection conn(stream, log);
//   conn.WebSocketHandshake();
//   std::string text;
//   conn.DecodeWebSocketFrame(text);     // empty: nothing to deliver this time
//   if (!text.empty()) conn.SendClientMessage(text);
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LogFunction.h"
#include "websocket/ByteStream.h"
#include "websocket/ClientConnection.h"
#include "websocket/WebSocketCodec.h"

class TMessageBudget;

class TWebSocketConnection : public TClientConnection {
 public:
  struct TLimits {
    // A payload that stops arriving for this long ends the connection.
    std::chrono::milliseconds payloadSilence{std::chrono::seconds(30)};
    uint64_t maxMessageSize = kMaxMessageSize;
    // An opening request longer than this (all its lines) is refused by closing the connection.
    size_t maxOpeningRequest = 16 * 1024;
    // Shared by all connections for the messages they are still receiving; none: no shared cap.
    TMessageBudget* budget = nullptr;
  };

  TWebSocketConnection(TByteStream& stream, LogFunction log, TLimits limits);
  TWebSocketConnection(TByteStream& stream, LogFunction log)
      : TWebSocketConnection(stream, std::move(log), TLimits{}) {}

  // Reads the client's opening request up to its empty line and writes the 101 response; false
  // (after a disconnect) when the request is over TLimits::maxOpeningRequest, or (after a 403
  // response) when its Origin is not among the allowed ones.
  bool WebSocketHandshake();
  // Origins allowed to open the connection (ParseAllowedOrigins); empty: every Origin.
  void SetAllowedOrigins(std::vector<std::string> origins) { allowedOrigins_ = std::move(origins); }

  void DecodeWebSocketFrame(std::string& decodedMessage) override;
  void SendClientMessage(const std::string& msg) override;
  bool WaitForData(std::chrono::milliseconds timeout) override;
  bool Connected() const override;

  // Ends the connection without a close frame.
  void Disconnect();

 private:
  void ReadExact(uint8_t* dst, size_t size);
  // Gathers `length` payload bytes; false when the client went silent and the connection was
  // closed.
  bool ReadPayload(uint64_t length, std::string& payload);
  void WriteBytes(const std::string& bytes);
  // Sends `closeFrame` (errors ignored), disconnects and logs `logLine`.
  void CloseConnection(const std::string& closeFrame, const std::string& logLine);
  void Log(const std::string& line);

  TByteStream& stream_;
  LogFunction log_;
  TLimits limits_;
  std::vector<std::string> allowedOrigins_;
  std::recursive_mutex readLock_;  // the router reads again from inside a routed message
  std::mutex writeLock_;
};
