#include "websocket/ServerThread.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/Memory.h"
#include "platform/TlsSocket.h"
#include "websocket/ByteStream.h"
#include "websocket/WebSocketConnection.h"

namespace {

class TTlsByteStream : public TByteStream {
 public:
  explicit TTlsByteStream(TTlsSocket& socket) : socket_(socket) {}
  size_t ReadSome(uint8_t* dst, size_t max) override { return socket_.ReadSome(dst, max); }
  bool WaitForData(std::chrono::milliseconds timeout) override {
    return socket_.WaitForData(timeout);
  }
  size_t Buffered() override { return socket_.Buffered(); }
  void Write(const uint8_t* data, size_t size) override { socket_.Write(data, size); }
  void Disconnect() override { socket_.Shutdown(); }
  bool Connected() const override { return socket_.Connected(); }

 private:
  TTlsSocket& socket_;
};

}  // namespace

struct TServerThread::TConnection {
  std::unique_ptr<TTlsSocket> socket;  // reset by the connection's own thread when it ends
  std::thread thread;
  std::chrono::steady_clock::time_point openingDeadline;
  std::atomic<bool> opening{true};
  std::atomic<bool> finished{false};
};

namespace {

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kBurstQuiet = std::chrono::seconds(5);
// Ended connections give their memory back to the system at most this often.
constexpr auto kReturnMemoryEvery = std::chrono::milliseconds(250);

}  // namespace

TServerThread::TServerThread(int port, std::string programFolder, TServerHandlers handlers,
                             LogFunction log, TServerLimits limits)
    : port_(port),
      programFolder_(std::move(programFolder)),
      handlers_(std::move(handlers)),
      log_(std::move(log)),
      limits_(limits),
      budget_(limits.maxUnfinishedBytes) {}

TServerThread::~TServerThread() { Stop(); }

void TServerThread::Log(const std::string& line) {
  if (log_) log_(line);
}

void TServerThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Execute(); });
}

int TServerThread::WaitActive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  activated_.wait_for(lock, timeout, [this] { return activationDone_; });
  return boundPort_;
}

void TServerThread::Execute() {
  try {
    std::filesystem::path folder = std::filesystem::path(programFolder_) / "Certificado";
    auto context = std::make_unique<TTlsContext>((folder / "server_cert.pem").string(),
                                                 (folder / "server_key.pem").string(),
                                                 (folder / "ca_cert.pem").string());
    auto listener = std::make_unique<TTlsListener>(*context, port_, bindAddress_);
    std::lock_guard lock(lock_);
    context_ = std::move(context);
    listener_ = std::move(listener);
    boundPort_ = listener_->Port();
    Log("Servidor socket escutando em " +
        (bindAddress_.empty() ? std::string("todos os endereços") : bindAddress_) + ", porta " +
        std::to_string(boundPort_) + ".");
    active_ = !stopping_;
    activationDone_ = true;
  } catch (const std::exception& e) {
    std::string line = "Falha ao ativar o servidor socket na porta " + std::to_string(port_) + ": " + e.what();
    Log(line);
    if (handlers_.onActivationFailed) handlers_.onActivationFailed(line);
    std::lock_guard lock(lock_);
    activationDone_ = true;
  }
  activated_.notify_all();
  if (!active_) return;
  AcceptLoop();
  active_ = false;
}

void TServerThread::AcceptLoop() {
  // After a failed accept (out of descriptors or memory) the loop waits for a connection to end,
  // or a short while, and tries again. A burst of failures is logged once: it ends with the first
  // accept after kBurstQuiet without failures, since recovering clients come and go in waves.
  bool retrying = false;
  size_t failures = 0;
  std::chrono::steady_clock::time_point lastFailure;
  while (!stopping_) {
    ReapFinished();
    auto nextDeadline = EnforceHandshakeDeadlines();
    if (returnMemory_) {
      const auto due = std::chrono::ceil<std::chrono::milliseconds>(lastMemoryReturn_ + kReturnMemoryEvery -
                                                                    std::chrono::steady_clock::now());
      const auto wait = std::max(due, std::chrono::milliseconds(1));
      if (nextDeadline.count() < 0 || wait < nextDeadline) nextDeadline = wait;
    }
    std::unique_ptr<TTlsSocket> socket;
    try {
      if (retrying) {
        listener_->WaitForWake(nextDeadline.count() >= 0 ? std::min(nextDeadline, kAcceptRetry) : kAcceptRetry);
        ReapFinished();
      }
      socket = listener_->Accept(nextDeadline);
    } catch (const std::exception& e) {
      if (failures++ == 0) Log(std::string("Servidor socket: ") + e.what() + "; novas conexões aguardam.");
      lastFailure = std::chrono::steady_clock::now();
      retrying = true;
      continue;
    }
    retrying = false;
    if (!socket) continue;
    if (failures > 0 && std::chrono::steady_clock::now() - lastFailure >= kBurstQuiet) {
      Log("Servidor socket: conexões aceitas novamente, após " + std::to_string(failures) + " falhas.");
      failures = 0;
    }
    Admit(std::move(socket));
  }
}

void TServerThread::Admit(std::unique_ptr<TTlsSocket> socket) {
  std::lock_guard lock(lock_);
  if (stopping_) return;
  size_t open = 0;
  for (const auto& c : connections_)
    if (c->socket) ++open;
  if (open >= limits_.maxConnections) {
    if (refusedOverCap_++ == 0)
      Log("Limite de " + std::to_string(limits_.maxConnections) +
          " conexões abertas atingido (sitef/max_connections); novas conexões são encerradas.");
    return;  // the socket closes here
  }
  if (refusedOverCap_ > 0) {
    Log("Conexões encerradas por causa do limite de conexões: " + std::to_string(refusedOverCap_) + ".");
    refusedOverCap_ = 0;
  }
  auto connection = std::make_unique<TConnection>();
  connection->socket = std::move(socket);
  connection->openingDeadline = std::chrono::steady_clock::now() + limits_.handshakeTimeout;
  TConnection& c = *connection;
  try {
    c.thread = std::thread([this, &c] { ServeConnection(c); });
  } catch (const std::system_error& e) {
    Log(std::string("Servidor socket: não foi possível atender a conexão: ") + e.what());
    return;  // the connection and its socket close here
  }
  connections_.push_back(std::move(connection));
}

std::chrono::milliseconds TServerThread::EnforceHandshakeDeadlines() {
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::milliseconds(-1);
  std::lock_guard lock(lock_);
  for (auto& c : connections_) {
    if (!c->socket || !c->opening) continue;
    if (now >= c->openingDeadline) {
      c->opening = false;
      c->socket->Shutdown();
      Log("Abertura da conexão não concluída em " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.handshakeTimeout).count()) +
          " s (sitef/handshake_timeout_s); conexão encerrada.");
      continue;
    }
    // rounded up, so the wait never ends just before the deadline
    auto left = std::chrono::ceil<std::chrono::milliseconds>(c->openingDeadline - now);
    if (next.count() < 0 || left < next) next = left;
  }
  return next;
}

void TServerThread::ReapFinished() {
  std::list<std::unique_ptr<TConnection>> done;
  {
    std::lock_guard lock(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if ((*it)->finished) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : done) c->thread.join();
  if (!done.empty()) returnMemory_ = true;
  const auto now = std::chrono::steady_clock::now();
  if (returnMemory_ && now - lastMemoryReturn_ >= kReturnMemoryEvery) {
    ReturnFreeMemory();
    lastMemoryReturn_ = now;
    returnMemory_ = false;
  }
}

void TServerThread::ServeConnection(TConnection& connection) {
  TTlsSocket& socket = *connection.socket;
  // Whatever way the connection ends, its socket closes now and the accept thread is woken to
  // join this thread, so neither waits for the next client.
  struct Release {
    TServerThread& server;
    TConnection& connection;
    ~Release() {
      std::lock_guard lock(server.lock_);
      connection.socket.reset();
      connection.finished = true;
      if (server.listener_) server.listener_->Wake();
    }
  } release{*this, connection};

  try {
    socket.Handshake();
  } catch (const std::exception&) {
    // A client that cannot speak TLS 1.2 (or a port probe) never became a connection.
    socket.Shutdown();
    return;
  }

  TTlsByteStream stream(socket);
  TWebSocketConnection::TLimits limits;
  limits.budget = &budget_;
  TWebSocketConnection conn(stream, log_, limits);
  conn.SetAllowedOrigins(allowedOrigins_);
  TClientData data;
  try {
    while (!stopping_ && conn.Connected()) {
      if (data.State == TClientState::csHandshake) {
        if (!conn.WebSocketHandshake()) {
          // Refused before it became a WebSocket: nothing of the TEF side is touched.
          return;
        }
        connection.opening = false;
        data.State = TClientState::csConnected;
        // The connection mostly waits from now on; what the handshakes used of its stack goes back.
        ReleaseUnusedStack();
        continue;
      }
      std::string text;
      conn.DecodeWebSocketFrame(text);
      if (!text.empty() && handlers_.onMessage) handlers_.onMessage(text, conn);
      if (handlers_.onPassEnd) handlers_.onPassEnd();
    }
  } catch (const ETlsClosed&) {
    // the client went away or the server is stopping
  } catch (const std::exception& e) {
    Log(std::string("Conexão encerrada: ") + e.what());
  }
  socket.Shutdown();
  try {
    if (handlers_.onDisconnect) handlers_.onDisconnect();
  } catch (const std::exception& e) {
    Log(std::string("Erro ao encerrar a conexão: ") + e.what());
  }
}

void TServerThread::Stop() {
  stopping_ = true;
  {
    std::lock_guard lock(lock_);
    if (listener_) listener_->Close();
  }
  if (thread_.joinable()) thread_.join();
  if (handlers_.beforeClosingConnections) {
    try {
      handlers_.beforeClosingConnections();
    } catch (const std::exception& e) {
      Log(std::string("Erro ao aguardar o fim do atendimento: ") + e.what());
    }
  }

  std::list<std::unique_ptr<TConnection>> open;
  {
    std::lock_guard lock(lock_);
    for (auto& c : connections_)
      if (c->socket) c->socket->Shutdown();
    open.swap(connections_);
  }
  for (auto& c : open) c->thread.join();
  std::lock_guard lock(lock_);
  listener_.reset();
  active_ = false;
}
