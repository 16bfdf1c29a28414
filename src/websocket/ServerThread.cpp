#include "websocket/ServerThread.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/Memory.h"
#include "platform/TlsSocket.h"
#include "websocket/ByteStream.h"
#include "websocket/WebSocketConnection.h"

struct TServerThread::TConnection {
  using Clock = std::chrono::steady_clock;

  std::unique_ptr<TTlsSocket> socket;  // reset by the connection's own thread when it ends
  std::thread thread;
  std::chrono::steady_clock::time_point openingDeadline;
  std::atomic<bool> opening{true};
  std::atomic<bool> finished{false};
  // What the idle rule looks at, written by the connection's thread.
  std::atomic<Clock::rep> lastReceived{Clock::now().time_since_epoch().count()};
  std::atomic<bool> hasSession{false};
  std::atomic<bool> inPass{false};
  bool closing = false;  // under lock_: shut down by the accept thread, not yet ended

  Clock::time_point LastReceived() const { return Clock::time_point(Clock::duration(lastReceived.load())); }
  // Waiting for a message, with no session to keep it open.
  bool Idle() const { return socket && !closing && !opening && !hasSession && !inPass; }
};

namespace {

class TTlsByteStream : public TByteStream {
 public:
  TTlsByteStream(TTlsSocket& socket, std::atomic<std::chrono::steady_clock::rep>& lastReceived)
      : socket_(socket), lastReceived_(lastReceived) {}
  size_t ReadSome(uint8_t* dst, size_t max) override {
    const size_t n = socket_.ReadSome(dst, max);
    lastReceived_ = std::chrono::steady_clock::now().time_since_epoch().count();
    return n;
  }
  bool WaitForData(std::chrono::milliseconds timeout) override {
    return socket_.WaitForData(timeout);
  }
  size_t Buffered() override { return socket_.Buffered(); }
  void Write(const uint8_t* data, size_t size, std::chrono::steady_clock::time_point deadline) override {
    try {
      socket_.Write(data, size, deadline);
    } catch (const ETlsTimedOut& e) {
      throw EStreamTimedOut(e.what());
    }
  }
  void Disconnect() override { socket_.Shutdown(); }
  bool Connected() const override { return socket_.Connected(); }

 private:
  TTlsSocket& socket_;
  std::atomic<std::chrono::steady_clock::rep>& lastReceived_;
};

}  // namespace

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
    auto nextDeadline = EnforceDeadlines();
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

TServerThread::TConnection* TServerThread::LongestIdleWithoutSession() {
  TConnection* oldest = nullptr;
  for (auto& c : connections_)
    if (c->Idle() && (!oldest || c->LastReceived() < oldest->LastReceived())) oldest = c.get();
  return oldest;
}

void TServerThread::Admit(std::unique_ptr<TTlsSocket> socket) {
  std::lock_guard lock(lock_);
  if (stopping_) return;
  size_t open = 0;
  for (const auto& c : connections_)
    if (c->socket && !c->closing) ++open;
  if (open >= limits_.maxConnections) {
    // Connections that opened and then said nothing must not keep front ends out for good.
    TConnection* idle = LongestIdleWithoutSession();
    if (!idle) {
      if (refusedOverCap_++ == 0)
        Log("Limite de " + std::to_string(limits_.maxConnections) +
            " conexões abertas atingido (sitef/max_connections); novas conexões são encerradas.");
      return;  // the socket closes here
    }
    idle->closing = true;
    idle->socket->Shutdown();
    if (evictedAtCap_++ == 0)
      Log("Limite de " + std::to_string(limits_.maxConnections) +
          " conexões abertas atingido (sitef/max_connections); a conexão sem sessão inativa há mais "
          "tempo foi encerrada para atender uma nova.");
  } else if (evictedAtCap_ > 0) {
    Log("Conexões sem sessão encerradas para atender novas: " + std::to_string(evictedAtCap_) + ".");
    evictedAtCap_ = 0;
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

std::chrono::milliseconds TServerThread::EnforceDeadlines() {
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::milliseconds(-1);
  auto consider = [&](std::chrono::steady_clock::time_point deadline) {
    // rounded up, so the wait never ends just before the deadline
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (next.count() < 0 || left < next) next = left;
  };
  auto seconds = [](std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  std::lock_guard lock(lock_);
  for (auto& c : connections_) {
    if (!c->socket || c->closing) continue;
    if (c->opening) {
      if (now >= c->openingDeadline) {
        c->opening = false;
        c->closing = true;
        c->socket->Shutdown();
        Log("Abertura da conexão não concluída em " + seconds(limits_.handshakeTimeout) +
            " s (sitef/handshake_timeout_s); conexão encerrada.");
      } else {
        consider(c->openingDeadline);
      }
      continue;
    }
    if (!c->Idle()) continue;
    const auto idleDeadline = c->LastReceived() + limits_.idleTimeout;
    if (now >= idleDeadline) {
      c->closing = true;
      c->socket->Shutdown();
      Log("Conexão sem sessão inativa por " + seconds(limits_.idleTimeout) +
          " s (sitef/idle_timeout_s); conexão encerrada.");
    } else {
      consider(idleDeadline);
    }
  }
  return next;
}

void TServerThread::WakeAcceptThread() {
  std::lock_guard lock(lock_);
  if (listener_) listener_->Wake();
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

  TTlsByteStream stream(socket, connection.lastReceived);
  TWebSocketConnection::TLimits limits;
  limits.budget = &budget_;
  limits.messageTimeout = limits_.messageTimeout;
  TWebSocketConnection conn(stream, log_, limits);
  conn.SetAllowedOrigins(allowedOrigins_);
  conn.OnSessionChange([this, &connection](bool hasSession) {
    connection.hasSession = hasSession;
    if (!hasSession) WakeAcceptThread();
  });
  TClientData data;
  try {
    while (!stopping_ && conn.Connected()) {
      if (data.State == TClientState::csHandshake) {
        const bool opened = conn.WebSocketHandshake([&] {
          connection.opening = false;
          // Its idle time runs from now on, and the accept thread keeps it.
          WakeAcceptThread();
        });
        if (!opened) {
          // Refused before it became a WebSocket: nothing of the TEF side is touched.
          return;
        }
        data.State = TClientState::csConnected;
        // The connection mostly waits from now on; what the handshakes used of its stack goes back.
        ReleaseUnusedStack();
        continue;
      }
      std::string text;
      conn.DecodeWebSocketFrame(text);
      {
        // The message counts in the budget until its handling ends, dialogue included.
        TMessageBudget::TShare held = conn.TakeMessageShare();
        connection.inPass = true;
        struct PassEnd {
          TServerThread& server;
          TConnection& c;
          ~PassEnd() {
            c.inPass = false;
            // An idle connection's time runs from the end of its last request, and the accept
            // thread, which keeps the time, learns that it runs again.
            c.lastReceived = std::chrono::steady_clock::now().time_since_epoch().count();
            if (!c.hasSession) server.WakeAcceptThread();
          }
        } passEnd{*this, connection};
        if (!text.empty() && handlers_.onMessage) handlers_.onMessage(text, conn);
        if (handlers_.onPassEnd) handlers_.onPassEnd();
      }
    }
  } catch (const ETlsClosed&) {
    // the client went away or the server is stopping
  } catch (const EStreamTimedOut&) {
    // the connection logged which deadline the client missed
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
