#pragma once
// TLS 1.2 server sockets over OpenSSL: a context built from PEM files, a listener on every local
// address and one accepted connection. Blocking sockets; poll() gives the timed waits and lets
// another thread wake a waiting accept or read.
//
//   TTlsContext ctx("cert.pem", "key.pem", "ca.pem");
//   TTlsListener listener(ctx, 0);                 // port 0: the kernel picks one
//   auto sock = listener.Accept();                 // null once Close() was called
//   sock->Handshake();
//   uint8_t buf[64]; size_t n = sock->ReadSome(buf, sizeof buf);
//   sock->Write(buf, n);
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

// The system could not give a waiting client a descriptor or memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM). The client stays queued; accepting again later may succeed.
class ETlsAcceptFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer closed the connection, or it was shut down locally.
class ETlsClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write the peer did not take in full by its deadline; the connection has been shut down.
class ETlsTimedOut : public ETlsClosed {
 public:
  using ETlsClosed::ETlsClosed;
};

class TTlsContext {
 public:
  // Throws std::runtime_error naming the file that is missing or unusable.
  TTlsContext(const std::string& certFile, const std::string& keyFile, const std::string& caFile);
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  ssl_ctx_st* Handle() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_ = nullptr;
};

class TTlsSocket {
 public:
  TTlsSocket(ssl_ctx_st* ctx, int fd);
  ~TTlsSocket();
  TTlsSocket(const TTlsSocket&) = delete;
  TTlsSocket& operator=(const TTlsSocket&) = delete;

  // Server side of the TLS handshake. Throws on failure (wrong version, garbage, peer gone).
  void Handshake();

  // Blocks until at least one byte is readable, then returns 1..max bytes. Throws ETlsClosed when
  // the connection is gone.
  size_t ReadSome(uint8_t* dst, size_t max);
  // True when a read would not block (data buffered, or the connection ended so a read raises).
  bool WaitForData(std::chrono::milliseconds timeout);
  // Decrypted bytes ready to be read now.
  size_t Buffered();
  // Writes everything; safe from any thread. Throws ETlsClosed on failure. With a deadline, a
  // peer that has not taken everything by then (it stopped reading) makes the socket shut down
  // and ETlsTimedOut thrown.
  void Write(const uint8_t* data, size_t size,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Ends the connection from any thread: wakes a blocked reader, later reads and writes fail.
  void Shutdown();
  bool Connected() const;

 private:
  // Has OpenSSL decrypt the next record and keep it; false when nothing arrived within the wait.
  bool Fill(int timeoutMs);
  // After a read or peek gave `result` <= 0: returns when it is only to be tried again, throws
  // ETlsClosed when the connection is gone. Holds sslLock_.
  void ThrowUnlessRetry(int result);
  // Bounds how long a read inside OpenSSL may block; negative: no bound. Holds sslLock_.
  void SetReceiveTimeout(int timeoutMs);
  // The same for one send to the kernel. Holds sslLock_.
  void SetSendTimeout(int timeoutMs);

  int fd_;
  ssl_st* ssl_ = nullptr;
  std::mutex sslLock_;  // OpenSSL objects are not safe for concurrent calls
  std::atomic<bool> closed_{false};
  std::atomic<bool> shutdown_{false};
  int receiveTimeoutMs_ = 0;  // SO_RCVTIMEO in force, 0 for none
  int sendTimeoutMs_ = 0;     // SO_SNDTIMEO in force, 0 for none
};

class TTlsListener {
 public:
  // Binds `address` (an IPv4 or IPv6 literal), or every local address (IPv6 and IPv4 when
  // available) when it is empty, with SO_REUSEADDR and listens. Throws std::runtime_error with
  // the reason (address not valid, port in use, no permission).
  TTlsListener(const TTlsContext& ctx, int port, const std::string& address = std::string());
  ~TTlsListener();
  TTlsListener(const TTlsListener&) = delete;
  TTlsListener& operator=(const TTlsListener&) = delete;

  int Port() const { return port_; }
  // The address as configured; empty for every local address.
  const std::string& Address() const { return address_; }
  // Waits up to `timeout` (negative: without limit) for a client. Returns null when the time
  // is up, after Wake(), and always once Close() was called. The TLS handshake is left to the
  // caller, so a slow client does not hold up the accept loop. Throws ETlsAcceptFailed when
  // the system has no descriptor or memory for the client; out of descriptors, the listener
  // first frees the few it keeps in reserve, so the caller can still log the failure.
  std::unique_ptr<TTlsSocket> Accept(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  // Waits up to `timeout` for Wake() or Close() only, without accepting; true when woken.
  bool WaitForWake(std::chrono::milliseconds timeout);
  // Makes a waiting (or the next) Accept or WaitForWake return at once. Safe from any thread.
  void Wake();
  // Stops listening; a waiting Accept returns null. Safe from any thread.
  void Close();

 private:
  // Polls the listening socket (when `withListener`) and the wake event; true when woken.
  bool Poll(bool withListener, std::chrono::milliseconds timeout, bool& readable);
  void TakeReserve();
  void ReleaseReserve();

  const TTlsContext& ctx_;
  int fd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  // Spare descriptors, given up when the process runs out of them: enough to write a log line
  // (and, in sanitized builds, for the sanitizer's own checks, which open a pipe).
  std::vector<int> reserve_;
  std::atomic<bool> closed_{false};
  std::string address_;
};
