#include "platform/TlsSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <climits>
#include <cstring>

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
    // An idle connection gives its record buffers back; with few malloc arenas the next record
    // or connection takes the same memory again.
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    // A record's header and body in one read instead of two.
    SSL_CTX_set_read_ahead(ctx_, 1);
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
  bool pending, readAhead;
  {
    std::lock_guard lock(sslLock_);
    if (shutdown_ || closed_) throw ETlsClosed("Conexão encerrada");
    pending = SSL_pending(ssl_) > 0;
    // Bytes read ahead (a record or part of one) are no longer on the socket for poll to see.
    readAhead = !pending && SSL_has_pending(ssl_) == 1;
  }
  if (pending) return true;
  if (!readAhead) {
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
  // OpenSSL for the next call. A peek decrypts the record where OpenSSL keeps it, so the reader
  // later copies it once, straight to where it is wanted.
  SetReceiveTimeout(timeoutMs);
  uint8_t probe;
  ERR_clear_error();
  errno = 0;
  const int n = SSL_peek(ssl_, &probe, 1);
  if (n > 0) return true;
  ThrowUnlessRetry(n);
  return false;
}

void TTlsSocket::ThrowUnlessRetry(int result) {
  int err = SSL_get_error(ssl_, result);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
  closed_ = true;
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0))
    throw ETlsClosed("Conexão encerrada pelo cliente");
  throw ETlsClosed("Erro de leitura na conexão: " + OpenSslError());
}

namespace {

// 0 leaves the socket blocking; a timed wait keeps at least 1 ms, as 0 would mean forever.
// Gives the value now in force.
int SetSocketTimeout(int fd, int option, int timeoutMs, int inForce) {
  const int wanted = timeoutMs < 0 ? 0 : std::max(timeoutMs, 1);
  if (wanted == inForce) return inForce;
  timeval tv{};
  tv.tv_sec = wanted / 1000;
  tv.tv_usec = (wanted % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? wanted : inForce;
}

}  // namespace

void TTlsSocket::SetReceiveTimeout(int timeoutMs) {
  receiveTimeoutMs_ = SetSocketTimeout(fd_, SO_RCVTIMEO, timeoutMs, receiveTimeoutMs_);
}

void TTlsSocket::SetSendTimeout(int timeoutMs) {
  sendTimeoutMs_ = SetSocketTimeout(fd_, SO_SNDTIMEO, timeoutMs, sendTimeoutMs_);
}

size_t TTlsSocket::ReadSome(uint8_t* dst, size_t max) {
  if (max == 0) return 0;
  for (;;) {
    while (!Fill(-1)) {
    }
    std::lock_guard lock(sslLock_);
    if (shutdown_ || closed_) throw ETlsClosed("Conexão encerrada");
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_, dst, static_cast<int>(std::min<size_t>(max, 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    ThrowUnlessRetry(n);
  }
}

bool TTlsSocket::WaitForData(std::chrono::milliseconds timeout) {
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
  return closed_ ? 0 : static_cast<size_t>(SSL_pending(ssl_));
}

void TTlsSocket::Write(const uint8_t* data, size_t size,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lock(sslLock_);
  if (shutdown_ || closed_) throw ETlsClosed("Conexão encerrada");
  while (size > 0) {
    // A send blocked on a full socket gives up at the deadline; OpenSSL then asks for a retry,
    // which is refused here once the time is up.
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        closed_ = true;
        shutdown_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        throw ETlsTimedOut("O cliente não recebeu os dados no prazo");
      }
      SetSendTimeout(static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    } else {
      SetSendTimeout(-1);
    }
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

TTlsListener::TTlsListener(const TTlsContext& ctx, int port, const std::string& address)
    : ctx_(ctx), address_(address) {
  const uint16_t netPort = htons(static_cast<uint16_t>(port));
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  v4.sin_family = AF_INET;
  v4.sin_port = netPort;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = netPort;
  bool useV6;
  if (address.empty()) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    useV6 = fd_ >= 0;
    v6.sin6_addr = in6addr_any;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!useV6) fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  } else if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    useV6 = false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    useV6 = true;
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  } else {
    throw std::runtime_error("Endereço de escuta inválido: " + address);
  }
  if (fd_ < 0) throw std::runtime_error("Falha ao criar o socket: " + SystemError(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (useV6) {
    // Every address: one socket serves IPv4 too. One IPv6 address: that address only.
    int v6only = address.empty() ? zero : one;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  } else {
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  if (rc != 0 || ::listen(fd_, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd_);
    std::string where = address.empty() ? "na porta " + std::to_string(port)
                                        : "em " + address + ", porta " + std::to_string(port);
    throw std::runtime_error("Não foi possível escutar " + where + ": " + SystemError(err));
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
  TakeReserve();
}

void TTlsListener::TakeReserve() {
  constexpr size_t kReserve = 4;
  while (reserve_.size() < kReserve) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    reserve_.push_back(fd);
  }
}

void TTlsListener::ReleaseReserve() {
  for (int fd : reserve_) ::close(fd);
  reserve_.clear();
}

TTlsListener::~TTlsListener() {
  ::close(fd_);
  ::close(wakeFd_);
  ReleaseReserve();
}

bool TTlsListener::Poll(bool withListener, std::chrono::milliseconds timeout, bool& readable) {
  readable = false;
  if (closed_) return true;
  pollfd p[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
  const int waitMs = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), INT_MAX));
  int r = ::poll(p, withListener ? 2 : 1, waitMs);
  if (r < 0) {
    if (errno == EINTR || errno == ENOMEM) return false;  // the caller waits again
    throw std::runtime_error("Falha ao aguardar conexões: " + SystemError(errno));
  }
  if (p[0].revents) {
    uint64_t count;
    [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
    return true;
  }
  readable = withListener && (p[1].revents & POLLIN);
  return false;
}

std::unique_ptr<TTlsSocket> TTlsListener::Accept(std::chrono::milliseconds timeout) {
  TakeReserve();
  bool readable;
  if (Poll(true, timeout, readable) || !readable) return nullptr;
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    const int err = errno;
    if (err == EMFILE || err == ENFILE) ReleaseReserve();
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
      throw ETlsAcceptFailed("Falha ao aceitar conexão: " + SystemError(err));
    return nullptr;  // a client that gave up while queued, or a signal
  }
  return std::make_unique<TTlsSocket>(ctx_.Handle(), c);
}

bool TTlsListener::WaitForWake(std::chrono::milliseconds timeout) {
  bool readable;
  return Poll(false, timeout, readable);
}

void TTlsListener::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void TTlsListener::Close() {
  closed_ = true;
  Wake();
}
