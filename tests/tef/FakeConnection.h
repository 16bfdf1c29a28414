#pragma once
// An in-memory front end: records what the service sends and serves queued client messages.
// `incoming` holds what the front end sends once the service waits for it (an answer to the
// prompt just sent); `arrived` holds what was already there before the service asked anything,
// which a look without waiting (WaitForData(0)) finds. Reads take `arrived` first.
#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "websocket/ClientConnection.h"

class FakeConnection : public TClientConnection {
 public:
  void DecodeWebSocketFrame(std::string& decodedMessage) override {
    std::deque<std::string>& from = arrived.empty() ? incoming : arrived;
    if (from.empty()) throw std::runtime_error("connection closed");
    decodedMessage = from.front();
    from.pop_front();
  }
  void DecodeWebSocketFrameUntil(std::string& decodedMessage, std::chrono::steady_clock::time_point) override {
    DecodeWebSocketFrame(decodedMessage);
  }
  void SendClientMessage(const std::string& msg) override { sent.push_back(msg); }
  // With nothing queued it waits a little, as a real connection would, so waits do not spin.
  bool WaitForData(std::chrono::milliseconds timeout) override {
    if (!arrived.empty()) return true;
    if (timeout.count() <= 0) return false;
    if (incoming.empty()) std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
    return !incoming.empty();
  }
  bool Connected() const override { return connected; }

  std::vector<std::string> sent;
  std::deque<std::string> incoming;
  std::deque<std::string> arrived;
  bool connected = true;
};
