#pragma once
// An in-memory front end: records what the service sends and serves queued client messages.
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "websocket/ClientConnection.h"

class FakeConnection : public TClientConnection {
 public:
  void DecodeWebSocketFrame(std::string& decodedMessage) override {
    if (incoming.empty()) throw std::runtime_error("connection closed");
    decodedMessage = incoming.front();
    incoming.pop_front();
  }
  void SendClientMessage(const std::string& msg) override { sent.push_back(msg); }
  bool WaitForData(std::chrono::milliseconds) override { return !incoming.empty(); }
  bool Connected() const override { return true; }

  std::vector<std::string> sent;
  std::deque<std::string> incoming;
};
