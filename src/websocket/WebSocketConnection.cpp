#include "websocket/WebSocketConnection.h"

#include <algorithm>

namespace {

constexpr size_t kReceiveChunk = 8192;
constexpr auto kPayloadPoll = std::chrono::milliseconds(100);
constexpr uint16_t kCloseMessageTooBig = 1009;

}  // namespace

TWebSocketConnection::TWebSocketConnection(TByteStream& stream, LogFunction log, TLimits limits)
    : stream_(stream), log_(std::move(log)), limits_(limits) {}

void TWebSocketConnection::Log(const std::string& line) {
  if (log_) log_(line);
}

void TWebSocketConnection::ReadExact(uint8_t* dst, size_t size) {
  while (size > 0) {
    size_t n = stream_.ReadSome(dst, size);
    dst += n;
    size -= n;
  }
}

void TWebSocketConnection::WriteBytes(const std::string& bytes) {
  std::lock_guard lock(writeLock_);
  stream_.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void TWebSocketConnection::CloseConnection(const std::string& closeFrame,
                                           const std::string& logLine) {
  try {
    if (!closeFrame.empty()) WriteBytes(closeFrame);
  } catch (...) {
    // the peer may be gone already; the connection ends either way
  }
  stream_.Disconnect();
  Log(logLine);
}

void TWebSocketConnection::WebSocketHandshake() {
  std::lock_guard lock(readLock_);
  THandshakeRequest request;
  std::string line;
  for (;;) {
    uint8_t c;
    ReadExact(&c, 1);
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (!request.AddLine(std::move(line))) break;
    line.clear();
  }
  WriteBytes(BuildHandshakeResponse(GenerateSecWebSocketAccept(request.Key())));
}

bool TWebSocketConnection::ReadPayload(uint64_t length, std::string& payload) {
  payload.clear();
  payload.reserve(static_cast<size_t>(std::min<uint64_t>(length, 1u << 20)));
  auto lastData = std::chrono::steady_clock::now();
  char chunk[kReceiveChunk];
  while (payload.size() < length) {
    // Wait in short steps for the rest of a payload, but deliver it whole: a message cut at a
    // pause would also make its remaining bytes read as frame headers.
    if (stream_.Buffered() == 0 && !stream_.WaitForData(kPayloadPoll)) {
      if (std::chrono::steady_clock::now() - lastData >= limits_.payloadSilence) {
        CloseConnection(std::string(),
                        "Mensagem incompleta: o cliente parou de enviar dados; conexão encerrada.");
        return false;
      }
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kReceiveChunk, length - payload.size()));
    size_t n = stream_.ReadSome(reinterpret_cast<uint8_t*>(chunk), want);
    payload.append(chunk, n);
    lastData = std::chrono::steady_clock::now();
  }
  return true;
}

void TWebSocketConnection::DecodeWebSocketFrame(std::string& decodedMessage) {
  decodedMessage.clear();
  std::lock_guard lock(readLock_);

  uint8_t messageOpcode = 0;
  bool firstFrame = true;
  std::string message;
  std::string payload;
  for (;;) {
    uint8_t head[14];
    ReadExact(head, 2);
    size_t headerSize = FrameHeaderSize(head[0], head[1]);
    uint8_t opcode = head[0] & 0x0F;
    if (opcode == wsopcode::kClose) {
      CloseConnection(EncodeFrame(wsopcode::kClose, {}), "Disconectado");
      return;
    }
    ReadExact(head + 2, headerSize - 2);
    TFrameHeader header;
    ParseFrameHeader(std::string_view(reinterpret_cast<char*>(head), headerSize), header);

    bool control = opcode == wsopcode::kPing || opcode == wsopcode::kPong;
    uint64_t held = control ? 0 : message.size();
    if (header.length > limits_.maxMessageSize || held + header.length > limits_.maxMessageSize) {
      CloseConnection(EncodeCloseFrame(kCloseMessageTooBig),
                      "Mensagem maior que o limite de " +
                          std::to_string(limits_.maxMessageSize / (1024 * 1024)) +
                          " MiB recusada; conexão encerrada.");
      return;
    }
    if (!ReadPayload(header.length, payload)) return;
    if (header.masked) UnmaskPayload(payload.data(), payload.size(), header.maskKey);

    if (control) {
      // Clients ping idle connections and drop those that stay silent. A control frame may
      // come between the fragments of a message, which stay in place.
      if (opcode == wsopcode::kPing) WriteBytes(EncodeFrame(wsopcode::kPong, payload));
      if (firstFrame) return;
      continue;
    }

    if (firstFrame) {
      messageOpcode = opcode;
      firstFrame = false;
    } else if (opcode != wsopcode::kContinuation) {
      message.clear();
      messageOpcode = opcode;
    }
    // A message of one frame (nearly all of them) takes the payload's buffer as it is.
    if (message.empty())
      message.swap(payload);
    else
      message += payload;
    if (!header.fin) continue;

    if (message.empty()) return;
    try {
      decodedMessage = ConvertPayload(messageOpcode, std::move(message), limits_.maxMessageSize);
    } catch (const EMessageTooBig& e) {
      CloseConnection(EncodeCloseFrame(kCloseMessageTooBig),
                      std::string(e.what()) + "; conexão encerrada.");
    } catch (const std::exception& e) {
      Log(std::string("Erro na conversão: ") + e.what());
    }
    return;
  }
}

void TWebSocketConnection::SendClientMessage(const std::string& msg) {
  WriteBytes(EncodeTextFrame(msg));
}

bool TWebSocketConnection::WaitForData(std::chrono::milliseconds timeout) {
  return stream_.Buffered() > 0 || stream_.WaitForData(timeout);
}

bool TWebSocketConnection::Connected() const { return stream_.Connected(); }

void TWebSocketConnection::Disconnect() { stream_.Disconnect(); }
