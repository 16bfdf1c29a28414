#pragma once
// One front-end connection as the request router and the dialogue relay see it. The connection
// server implements it over TLS; tests implement it in memory.
//
//   void Handle(const std::string& text, TClientConnection& conn) {
//     conn.SendClientMessage(R"({"type":"pong"})");
//     std::string next;
//     if (conn.WaitForData(std::chrono::milliseconds(100))) conn.DecodeWebSocketFrame(next);
//   }
#include <chrono>
#include <string>

#include "websocket/ByteStream.h"

class TClientConnection {
 public:
  virtual ~TClientConnection() = default;

  // Reads frames until one whole client message is complete and returns its text, or an empty
  // text when there is nothing to deliver (a close frame, a control frame, a failed conversion).
  // Blocks until a frame header arrives; a message once begun must be whole within the
  // connection's own time limit. Throws when the connection fails or is closed, EStreamTimedOut
  // (after closing it) when the client missed the limit.
  virtual void DecodeWebSocketFrame(std::string& decodedMessage) = 0;
  // The same with the limit given by the reader: a message begun must be whole by `deadline`
  // (a prompt's answer limit), however early it began.
  virtual void DecodeWebSocketFrameUntil(std::string& decodedMessage,
                                         std::chrono::steady_clock::time_point deadline) = 0;

  // Writes one text frame. Safe to call from any thread; sends never interleave.
  virtual void SendClientMessage(const std::string& msg) = 0;

  // Waits up to `timeout` for incoming bytes; true when a read would find data at once.
  virtual bool WaitForData(std::chrono::milliseconds timeout) = 0;

  virtual bool Connected() const = 0;

  // Whether the front end on this connection holds a session (opened or used one here). A
  // connection with one is never closed for being idle; those without may be.
  virtual void SetHasSession(bool /*hasSession*/) {}
};
