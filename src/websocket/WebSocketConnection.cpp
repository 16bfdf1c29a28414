#include "websocket/WebSocketConnection.h"

#include <algorithm>
#include <vector>

#include "websocket/MessageBudget.h"

namespace {

constexpr auto kPayloadPoll = std::chrono::milliseconds(100);
constexpr uint16_t kCloseMessageTooBig = 1009;

std::string MiB(uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

// What one message being received holds of the shared budget; all of it goes back when the
// message is delivered or dropped.
class TBudgetShare {
 public:
  explicit TBudgetShare(TMessageBudget* budget) : budget_(budget) {}
  ~TBudgetShare() { Give(held_); }
  TBudgetShare(const TBudgetShare&) = delete;
  TBudgetShare& operator=(const TBudgetShare&) = delete;

  bool Take(uint64_t bytes) {
    if (budget_ && !budget_->Take(bytes)) return false;
    held_ += bytes;
    return true;
  }
  void Give(uint64_t bytes) {
    if (budget_) budget_->Give(bytes);
    held_ -= bytes;
  }

 private:
  TMessageBudget* budget_;
  uint64_t held_ = 0;
};

// One buffer of the whole message; each fragment is freed as soon as it is copied.
std::string JoinFragments(std::vector<std::string>& fragments, uint64_t size) {
  if (fragments.size() == 1) return std::move(fragments.front());
  std::string message;
  message.reserve(static_cast<size_t>(size));
  for (auto& f : fragments) {
    message += f;
    std::string().swap(f);
  }
  return message;
}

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

bool TWebSocketConnection::WebSocketHandshake() {
  std::lock_guard lock(readLock_);
  THandshakeRequest request;
  std::string line;
  size_t received = 0;
  for (;;) {
    uint8_t c;
    ReadExact(&c, 1);
    if (++received > limits_.maxOpeningRequest) {
      CloseConnection(std::string(), "Pedido de abertura maior que " +
                                         std::to_string(limits_.maxOpeningRequest / 1024) +
                                         " KiB recusado; conexão encerrada.");
      return false;
    }
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (!request.AddLine(std::move(line))) break;
    line.clear();
  }
  if (!OriginAllowed(allowedOrigins_, request.Origin())) {
    CloseConnection(BuildForbiddenResponse(), "Conexão recusada: origem não permitida: " + request.Origin());
    return false;
  }
  WriteBytes(BuildHandshakeResponse(GenerateSecWebSocketAccept(request.Key())));
  return true;
}

bool TWebSocketConnection::ReadPayload(uint64_t length, std::string& payload) {
  // The declared length is already within the limits; the bytes go straight into their place,
  // as much at a time as the stream has ready.
  payload.resize(static_cast<size_t>(length));
  size_t received = 0;
  auto lastData = std::chrono::steady_clock::now();
  while (received < payload.size()) {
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
    received += stream_.ReadSome(reinterpret_cast<uint8_t*>(payload.data()) + received, payload.size() - received);
    lastData = std::chrono::steady_clock::now();
  }
  return true;
}

void TWebSocketConnection::DecodeWebSocketFrame(std::string& decodedMessage) {
  decodedMessage.clear();
  std::lock_guard lock(readLock_);

  uint8_t messageOpcode = 0;
  bool firstFrame = true;
  // The fragments as they came: growing one buffer would copy the message again and again and
  // hold up to twice its size, where the budget counts it once.
  std::vector<std::string> fragments;
  uint64_t messageSize = 0;
  std::string payload;
  TBudgetShare share(limits_.budget);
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
    uint64_t held = control ? 0 : messageSize;
    if (header.length > limits_.maxMessageSize || held + header.length > limits_.maxMessageSize) {
      CloseConnection(EncodeCloseFrame(kCloseMessageTooBig),
                      "Mensagem maior que o limite de " +
                          std::to_string(limits_.maxMessageSize / (1024 * 1024)) +
                          " MiB recusada; conexão encerrada.");
      return;
    }
    if (!share.Take(header.length)) {
      CloseConnection(EncodeCloseFrame(kCloseMessageTooBig),
                      "Mensagens incompletas de todas as conexões passariam do limite de " +
                          MiB(limits_.budget->Limit()) + "; conexão encerrada.");
      return;
    }
    if (!ReadPayload(header.length, payload)) return;
    if (header.masked) UnmaskPayload(payload.data(), payload.size(), header.maskKey);

    if (control) {
      // Clients ping idle connections and drop those that stay silent. A control frame may
      // come between the fragments of a message, which stay in place.
      if (opcode == wsopcode::kPing) WriteBytes(EncodeFrame(wsopcode::kPong, payload));
      share.Give(header.length);
      if (firstFrame) return;
      continue;
    }

    if (firstFrame) {
      messageOpcode = opcode;
      firstFrame = false;
    } else if (opcode != wsopcode::kContinuation) {
      share.Give(messageSize);
      fragments.clear();
      messageSize = 0;
      messageOpcode = opcode;
    }
    messageSize += payload.size();
    fragments.push_back(std::move(payload));
    payload = std::string();
    if (!header.fin) continue;

    if (messageSize == 0) return;
    std::string message = JoinFragments(fragments, messageSize);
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
