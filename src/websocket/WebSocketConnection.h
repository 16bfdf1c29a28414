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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/LogFunction.h"
#include "websocket/ByteStream.h"
#include "websocket/ClientConnection.h"
#include "websocket/MessageBudget.h"
#include "websocket/WebSocketCodec.h"

class TWebSocketConnection : public TClientConnection {
 public:
  struct TLimits {
    // A payload that stops arriving for this long ends the connection.
    std::chrono::milliseconds payloadSilence{std::chrono::seconds(30)};
    // A message once begun must be whole within this (unless the reader gives its own deadline);
    // a client that sends part of a frame and stops is closed then.
    std::chrono::milliseconds messageTimeout{std::chrono::seconds(120)};
    // A write the client has not taken in full by then ends the connection.
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
    uint64_t maxMessageSize = kMaxMessageSize;
    // An opening request longer than this (all its lines) is refused by closing the connection.
    size_t maxOpeningRequest = 16 * 1024;
    // Shared by all connections for the messages they are receiving or handling (a gzip message
    // counts its inflated size); none: no shared cap.
    TMessageBudget* budget = nullptr;
  };

  TWebSocketConnection(TByteStream& stream, LogFunction log, TLimits limits);
  TWebSocketConnection(TByteStream& stream, LogFunction log)
      : TWebSocketConnection(stream, std::move(log), TLimits{}) {}

  // Reads the client's opening request up to its empty line and writes the 101 response; false
  // (after a disconnect) when the request is over TLimits::maxOpeningRequest, or (after a 403
  // response) when its Origin is not among the allowed ones. `onAccepted` runs just before the
  // 101 goes out, so that what it records holds by the time the client knows it is open.
  bool WebSocketHandshake(const std::function<void()>& onAccepted = {});
  // Origins allowed to open the connection (ParseAllowedOrigins); empty: every Origin.
  void SetAllowedOrigins(std::vector<std::string> origins) { allowedOrigins_ = std::move(origins); }

  // A delivered message stays counted in the budget until the next read on this connection, or
  // until the share TakeMessageShare handed out ends.
  void DecodeWebSocketFrame(std::string& decodedMessage) override;
  void DecodeWebSocketFrameUntil(std::string& decodedMessage,
                                 std::chrono::steady_clock::time_point deadline) override;
  void SendClientMessage(const std::string& msg) override;
  bool WaitForData(std::chrono::milliseconds timeout) override;
  bool Connected() const override;
  void SetHasSession(bool hasSession) override;

  // The budget share of the message delivered last, for a caller that keeps the message longer
  // than until the next read (the message pass, whose handler may read further messages).
  TMessageBudget::TShare TakeMessageShare() { return std::move(delivered_); }
  // Told whenever SetHasSession is called; the server keeps it for its idle rule.
  void OnSessionChange(std::function<void(bool)> observer) { sessionObserver_ = std::move(observer); }

  // Ends the connection without a close frame.
  void Disconnect();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // `deadline`: none given by the reader (the message's own limit starts at its first byte).
  void ReadMessage(std::string& decodedMessage, std::optional<TimePoint> deadline);
  // Reads exactly `size` bytes; past `deadline` the connection is closed and EStreamTimedOut thrown.
  void ReadExact(uint8_t* dst, size_t size, std::optional<TimePoint> deadline = std::nullopt);
  [[noreturn]] void MissedReadDeadline();
  // Gathers `length` payload bytes; false when the client went silent and the connection was
  // closed.
  bool ReadPayload(uint64_t length, std::string& payload, TimePoint deadline);
  void WriteBytes(const std::string& bytes);
  // Sends `closeFrame` (errors ignored), disconnects and logs `logLine`.
  void CloseConnection(const std::string& closeFrame, const std::string& logLine);
  void Log(const std::string& line);

  TByteStream& stream_;
  LogFunction log_;
  TLimits limits_;
  std::vector<std::string> allowedOrigins_;
  TMessageBudget::TShare delivered_;
  std::function<void(bool)> sessionObserver_;
  std::recursive_mutex readLock_;  // the router reads again from inside a routed message
  std::mutex writeLock_;
};
