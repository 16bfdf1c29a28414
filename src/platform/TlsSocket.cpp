#include "platform/TlsSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

std::string OpenSslError() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "erro desconhecido" : text;
}

std::string SystemError(int err) { return std::strerror(err); }

// A key file with a passphrase must fail to load instead of prompting on the terminal.
int NoPassword(char*, int, int, void*) { return 0; }

void IgnoreBrokenPipe() {
  // OpenSSL writes with write(2); a peer that vanished would otherwise kill the process with
  // SIGPIPE instead of making the write fail.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

}  // namespace

TTlsContext::TTlsContext(const std::string& certFile, const std::string& keyFile,
                         const std::string& caFile) {
  IgnoreBrokenPipe();
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) throw std::runtime_error("Falha ao criar o contexto TLS: " + OpenSslError());
  try {
    if (!SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) ||
        !SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION))
      throw std::runtime_error("Falha ao restringir o TLS à versão 1.2: " + OpenSslError());
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_default_passwd_cb(ctx_, NoPassword);
    if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1)
      throw std::runtime_error("Certificado ausente ou inválido: " + certFile + " (" +
                               OpenSslError() + ")");
    if (SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("Chave privada ausente ou inválida: " + keyFile + " (" +
                               OpenSslError() + ")");
    if (SSL_CTX_check_private_key(ctx_) != 1)
      throw std::runtime_error("A chave privada não corresponde ao certificado: " + keyFile);
    if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1)
      throw std::runtime_error("Certificado da CA ausente ou inválido: " + caFile + " (" +
                               OpenSslError() + ")");
    // Front ends do not present certificates.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  } catch (...) {
    SSL_CTX_free(ctx_);
    throw;
  }
}

TTlsContext::~TTlsContext() { SSL_CTX_free(ctx_); }

TTlsSocket::TTlsSocket(ssl_ctx_st* ctx, int fd) : fd_(fd) {
  ssl_ = SSL_new(ctx);
  if (!ssl_) {
    ::close(fd_);
    throw std::runtime_error("Falha ao criar a sessão TLS: " + OpenSslError());
  }
  SSL_set_fd(ssl_, fd_);
}

TTlsSocket::~TTlsSocket() {
  SSL_free(ssl_);
  ::close(fd_);
}

namespace {

// On a blocking socket OpenSSL asks for a retry only when a signal cut into a read or write;
// it keeps its progress and expects the same call again.
bool MustRetry(ssl_st* ssl, int result, int savedErrno) {
  int err = SSL_get_error(ssl, result);
  return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
         (err == SSL_ERROR_SYSCALL && savedErrno == EINTR);
}

}  // namespace

void TTlsSocket::Handshake() {
  std::lock_guard lock(sslLock_);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_accept(ssl_);
    if (rc == 1) return;
    if (!shutdown_ && MustRetry(ssl_, rc, errno)) continue;
    closed_ = true;
    throw std::runtime_error("Falha no handshake TLS: " + OpenSslError());
  }
}

bool TTlsSocket::Fill(int timeoutMs) {
  bool pending;
  {
    std::lock_guard lock(sslLock_);
    if (shutdown_ || closed_) throw ETlsClosed("Conexão encerrada");
    pending = SSL_pending(ssl_) > 0;
  }
  if (!pending) {
    // poll outside the lock so that writers are not held up by a waiting reader
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
  }
  std::lock_guard lock(sslLock_);
  if (shutdown_ || closed_) throw ETlsClosed("Conexão encerrada");
  // poll only says that some bytes came, maybe half a record; OpenSSL would then block until
  // the record is whole. The receive timeout bounds that wait, and what was read stays inside
  // OpenSSL for the next call.
  SetReceiveTimeout(timeoutMs);
  uint8_t tmp[16384];
  ERR_clear_error();
  errno = 0;
  int n = SSL_read(ssl_, tmp, sizeof tmp);
  if (n > 0) {
    if (bufferPos_ == buffer_.size()) {
      buffer_.clear();
      bufferPos_ = 0;
    }
    buffer_.insert(buffer_.end(), tmp, tmp + n);
    return true;
  }
  int err = SSL_get_error(ssl_, n);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return false;
  closed_ = true;
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0))
    throw ETlsClosed("Conexão encerrada pelo cliente");
  throw ETlsClosed("Erro de leitura na conexão: " + OpenSslError());
}

void TTlsSocket::SetReceiveTimeout(int timeoutMs) {
  // 0 leaves the socket blocking; a timed wait keeps at least 1 ms, as 0 would mean forever.
  const int wanted = timeoutMs < 0 ? 0 : std::max(timeoutMs, 1);
  if (wanted == receiveTimeoutMs_) return;
  timeval tv{};
  tv.tv_sec = wanted / 1000;
  tv.tv_usec = (wanted % 1000) * 1000;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) receiveTimeoutMs_ = wanted;
}

size_t TTlsSocket::ReadSome(uint8_t* dst, size_t max) {
  if (max == 0) return 0;
  while (bufferPos_ == buffer_.size()) Fill(-1);
  size_t n = std::min(max, buffer_.size() - bufferPos_);
  std::memcpy(dst, buffer_.data() + bufferPos_, n);
  bufferPos_ += n;
  return n;
}

bool TTlsSocket::WaitForData(std::chrono::milliseconds timeout) {
  if (bufferPos_ < buffer_.size()) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (Fill(static_cast<int>(std::max<int64_t>(0, left.count())))) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  } catch (const ETlsClosed&) {
    return true;  // the next read reports the end
  }
}

size_t TTlsSocket::Buffered() {
  std::lock_guard lock(sslLock_);
  size_t pending = closed_ ? 0 : static_cast<size_t>(SSL_pending(ssl_));
  return buffer_.size() - bufferPos_ + pending;
}

void TTlsSocket::Write(const uint8_t* data, size_t size) {
  std::lock_guard lock(sslLock_);
  if (shutdown_ || closed_) throw ETlsClosed("Conexão encerrada");
  while (size > 0) {
    ERR_clear_error();
    int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
    errno = 0;
    int n = SSL_write(ssl_, data, chunk);
    if (n <= 0) {
      if (!shutdown_ && MustRetry(ssl_, n, errno)) continue;
      closed_ = true;
      throw ETlsClosed("Erro de escrita na conexão: " + OpenSslError());
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void TTlsSocket::Shutdown() {
  // No lock: the thread being woken may hold it inside a blocking OpenSSL call.
  shutdown_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

bool TTlsSocket::Connected() const { return !shutdown_ && !closed_; }

TTlsListener::TTlsListener(const TTlsContext& ctx, int port) : ctx_(ctx) {
  fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd_ >= 0;
  if (!v6) fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("Falha ao criar o socket: " + SystemError(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd_, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd_);
    throw std::runtime_error("Não foi possível escutar na porta " + std::to_string(port) + ": " +
                             SystemError(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    int err = errno;
    ::close(fd_);
    throw std::runtime_error("Falha ao criar o evento do servidor: " + SystemError(err));
  }
}

TTlsListener::~TTlsListener() {
  ::close(fd_);
  ::close(wakeFd_);
}

std::unique_ptr<TTlsSocket> TTlsListener::Accept() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Falha ao aguardar conexões: " + SystemError(errno));
    }
    if (p[1].revents) return nullptr;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or a client that gave up: keep listening, without spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    return std::make_unique<TTlsSocket>(ctx_.Handle(), c);
  }
}

void TTlsListener::Close() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}
