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

class TClientConnection {
 public:
  virtual ~TClientConnection() = default;

  // Reads frames until one whole client message is complete and returns its text, or an empty
  // text when there is nothing to deliver (a close frame, a control frame, a failed conversion).
  // Blocks until a frame header arrives. Throws when the connection fails or is closed.
  virtual void DecodeWebSocketFrame(std::string& decodedMessage) = 0;

  // Writes one text frame. Safe to call from any thread; sends never interleave.
  virtual void SendClientMessage(const std::string& msg) = 0;

  // Waits up to `timeout` for incoming bytes; true when a read would find data at once.
  virtual bool WaitForData(std::chrono::milliseconds timeout) = 0;

  virtual bool Connected() const = 0;
};
