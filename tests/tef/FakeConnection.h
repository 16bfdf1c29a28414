#pragma once
// An in-memory front end: records what the service sends and serves queued client messages.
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
    if (incoming.empty()) throw std::runtime_error("connection closed");
    decodedMessage = incoming.front();
    incoming.pop_front();
  }
  void DecodeWebSocketFrameUntil(std::string& decodedMessage, std::chrono::steady_clock::time_point) override {
    DecodeWebSocketFrame(decodedMessage);
  }
  void SendClientMessage(const std::string& msg) override { sent.push_back(msg); }
  // With nothing queued it waits a little, as a real connection would, so waits do not spin.
  bool WaitForData(std::chrono::milliseconds timeout) override {
    if (incoming.empty()) std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
    return !incoming.empty();
  }
  bool Connected() const override { return true; }

  std::vector<std::string> sent;
  std::deque<std::string> incoming;
};
