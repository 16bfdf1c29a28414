#include "websocket/WebSocketConnection.h"

#include <algorithm>
#include <vector>

namespace {

constexpr auto kPayloadPoll = std::chrono::milliseconds(100);
constexpr uint16_t kCloseMessageTooBig = 1009;

std::string MiB(uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

std::string Seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// The shared budget cannot hold an inflating message's output any more.
struct TInflatedOverBudget {};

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

void TWebSocketConnection::ReadExact(uint8_t* dst, size_t size, std::optional<TimePoint> deadline) {
  while (size > 0) {
    if (deadline && stream_.Buffered() == 0) {
      // Waits for whole decrypted bytes only: a TLS record cut short does not count as data.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !stream_.WaitForData(left)) MissedReadDeadline();
    }
    size_t n = stream_.ReadSome(dst, size);
    dst += n;
    size -= n;
  }
}

void TWebSocketConnection::MissedReadDeadline() {
  const std::string line = "Mensagem incompleta: o cliente não a completou no prazo; conexão encerrada.";
  CloseConnection(std::string(), line);
  throw EStreamTimedOut(line);
}

void TWebSocketConnection::WriteBytes(const std::string& bytes) {
  std::lock_guard lock(writeLock_);
  try {
    stream_.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                  std::chrono::steady_clock::now() + limits_.writeTimeout);
  } catch (const EStreamTimedOut&) {
    Log("O cliente não recebeu os dados enviados em " + Seconds(limits_.writeTimeout) +
        "; conexão encerrada.");
    throw;
  }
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

bool TWebSocketConnection::WebSocketHandshake(const std::function<void()>& onAccepted) {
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
  if (onAccepted) onAccepted();
  WriteBytes(BuildHandshakeResponse(GenerateSecWebSocketAccept(request.Key())));
  return true;
}

bool TWebSocketConnection::ReadPayload(uint64_t length, std::string& payload, TimePoint deadline) {
  // The declared length is already within the limits; the bytes go straight into their place,
  // as much at a time as the stream has ready.
  payload.resize(static_cast<size_t>(length));
  size_t received = 0;
  auto lastData = std::chrono::steady_clock::now();
  while (received < payload.size()) {
    // Wait in short steps for the rest of a payload, but deliver it whole: a message cut at a
    // pause would also make its remaining bytes read as frame headers.
    if (stream_.Buffered() == 0 && !stream_.WaitForData(kPayloadPoll)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) MissedReadDeadline();
      if (now - lastData >= limits_.payloadSilence) {
        CloseConnection(std::string(),
                        "Mensagem incompleta: o cliente parou de enviar dados; conexão encerrada.");
        return false;
      }
      continue;
    }
    received += stream_.ReadSome(reinterpret_cast<uint8_t*>(payload.data()) + received, payload.size() - received);
    lastData = std::chrono::steady_clock::now();
    if (received < payload.size() && lastData >= deadline) MissedReadDeadline();
  }
  return true;
}

void TWebSocketConnection::DecodeWebSocketFrame(std::string& decodedMessage) {
  ReadMessage(decodedMessage, std::nullopt);
}

void TWebSocketConnection::DecodeWebSocketFrameUntil(std::string& decodedMessage, TimePoint deadline) {
  ReadMessage(decodedMessage, deadline);
}

void TWebSocketConnection::ReadMessage(std::string& decodedMessage, std::optional<TimePoint> givenDeadline) {
  decodedMessage.clear();
  std::lock_guard lock(readLock_);
  // The message read before is done with, unless its reader took its share along.
  delivered_ = TMessageBudget::TShare();

  uint8_t messageOpcode = 0;
  bool firstFrame = true;
  // The fragments as they came: growing one buffer would copy the message again and again and
  // hold up to twice its size, where the budget counts it once.
  std::vector<std::string> fragments;
  uint64_t messageSize = 0;
  std::string payload;
  TMessageBudget::TShare share(limits_.budget);
  // Waiting for a message has no limit; once its first byte is in, the rest of it has one.
  uint8_t head[14];
  ReadExact(head, 1);
  const TimePoint deadline =
      givenDeadline ? *givenDeadline : std::chrono::steady_clock::now() + limits_.messageTimeout;
  size_t have = 1;
  for (;;) {
    ReadExact(head + have, 2 - have, deadline);
    have = 0;
    size_t headerSize = FrameHeaderSize(head[0], head[1]);
    uint8_t opcode = head[0] & 0x0F;
    if (opcode == wsopcode::kClose) {
      CloseConnection(EncodeFrame(wsopcode::kClose, {}), "Disconectado");
      return;
    }
    ReadExact(head + 2, headerSize - 2, deadline);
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
    if (!ReadPayload(header.length, payload, deadline)) return;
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
    // An inflating message holds its compressed bytes and its growing output at once; both
    // count, so that a few small frames cannot inflate past what all connections may hold.
    const uint64_t compressed = messageSize;
    auto onGrow = [&](uint64_t bytes) {
      if (!share.Resize(compressed + bytes)) throw TInflatedOverBudget{};
    };
    try {
      decodedMessage = ConvertPayload(messageOpcode, std::move(message), limits_.maxMessageSize, onGrow);
    } catch (const TInflatedOverBudget&) {
      CloseConnection(EncodeCloseFrame(kCloseMessageTooBig),
                      "Mensagens recebidas de todas as conexões passariam do limite de " +
                          MiB(limits_.budget->Limit()) + "; conexão encerrada.");
      return;
    } catch (const EMessageTooBig& e) {
      CloseConnection(EncodeCloseFrame(kCloseMessageTooBig),
                      std::string(e.what()) + "; conexão encerrada.");
      return;
    } catch (const std::exception& e) {
      Log(std::string("Erro na conversão: ") + e.what());
      return;
    }
    // What the delivered text holds stays counted while its reader keeps it.
    share.Resize(decodedMessage.capacity());
    delivered_ = std::move(share);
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

void TWebSocketConnection::SetHasSession(bool hasSession) {
  if (sessionObserver_) sessionObserver_(hasSession);
}

void TWebSocketConnection::Disconnect() { stream_.Disconnect(); }
