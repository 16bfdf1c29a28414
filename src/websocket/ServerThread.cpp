#include "websocket/ServerThread.h"

#include <filesystem>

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
  std::unique_ptr<TTlsSocket> socket;
  std::thread thread;
  std::atomic<bool> finished{false};
};

TServerThread::TServerThread(int port, std::string programFolder, TServerHandlers handlers,
                             LogFunction log)
    : port_(port),
      programFolder_(std::move(programFolder)),
      handlers_(std::move(handlers)),
      log_(std::move(log)) {}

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

  while (!stopping_) {
    std::unique_ptr<TTlsSocket> socket;
    try {
      socket = listener_->Accept();
    } catch (const std::exception& e) {
      Log(std::string("Servidor socket: ") + e.what());
      break;
    }
    if (!socket) break;
    ReapFinished();
    std::lock_guard lock(lock_);
    if (stopping_) break;
    auto connection = std::make_unique<TConnection>();
    connection->socket = std::move(socket);
    TConnection& c = *connection;
    connections_.push_back(std::move(connection));
    c.thread = std::thread([this, &c] { ServeConnection(c); });
  }
  active_ = false;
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
}

void TServerThread::ServeConnection(TConnection& connection) {
  TTlsSocket& socket = *connection.socket;
  try {
    socket.Handshake();
  } catch (const std::exception&) {
    // A client that cannot speak TLS 1.2 (or a port probe) never became a connection.
    socket.Shutdown();
    connection.finished = true;
    return;
  }

  TTlsByteStream stream(socket);
  TWebSocketConnection conn(stream, log_);
  conn.SetAllowedOrigins(allowedOrigins_);
  TClientData data;
  try {
    while (!stopping_ && conn.Connected()) {
      if (data.State == TClientState::csHandshake) {
        if (!conn.WebSocketHandshake()) {
          // Refused before it became a WebSocket: nothing of the TEF side is touched.
          connection.finished = true;
          return;
        }
        data.State = TClientState::csConnected;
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
  connection.finished = true;
}

void TServerThread::Stop() {
  stopping_ = true;
  {
    std::lock_guard lock(lock_);
    if (listener_) listener_->Close();
  }
  if (thread_.joinable()) thread_.join();

  std::list<std::unique_ptr<TConnection>> open;
  {
    std::lock_guard lock(lock_);
    for (auto& c : connections_) c->socket->Shutdown();
    open.swap(connections_);
  }
  for (auto& c : open) c->thread.join();
  listener_.reset();
  active_ = false;
}
