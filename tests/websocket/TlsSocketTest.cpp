#include "platform/TlsSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The client side, on OpenSSL directly so that the socket is not tested against itself.
class TClient {
 public:
  explicit TClient(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
  }
  ~TClient() {
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool Connect() { return connected_ && SSL_connect(ssl_) == 1; }
  SSL* Ssl() { return ssl_; }
  int Fd() const { return fd_; }

  // The bytes of one encrypted record carrying `text`, without sending them.
  std::string Record(const std::string& text) {
    BIO* mem = BIO_new(BIO_s_mem());
    BIO* sock = SSL_get_wbio(ssl_);
    BIO_up_ref(sock);
    SSL_set0_wbio(ssl_, mem);
    EXPECT_EQ(SSL_write(ssl_, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    std::string bytes;
    char buf[4096];
    int n;
    while ((n = BIO_read(mem, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    SSL_set0_wbio(ssl_, sock);
    return bytes;
  }
  void SendRaw(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
  bool connected_ = false;
};

class TlsSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kelvra-tls-XXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                      (*dir_ / "key.pem").string() + "' -out '" + (*dir_ / "cert.pem").string() +
                      "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Accepts `client` and runs both sides of the TLS handshake.
  std::unique_ptr<TTlsSocket> Connect(TClient& client) {
    auto connected = std::async(std::launch::async, [&] { return client.Connect(); });
    auto socket = listener->Accept();
    socket->Handshake();
    EXPECT_TRUE(connected.get());
    return socket;
  }

  static fs::path* dir_;
  TTlsContext context{(*dir_ / "cert.pem").string(), (*dir_ / "key.pem").string(),
                      (*dir_ / "cert.pem").string()};
  std::unique_ptr<TTlsListener> listener = std::make_unique<TTlsListener>(context, 0);
};

fs::path* TlsSocketTest::dir_ = nullptr;

TEST_F(TlsSocketTest, RecordCutShortDoesNotHoldAWaitPastItsTimeout) {
  TClient client(listener->Port());
  auto socket = Connect(client);
  const std::string record = client.Record("hello world");
  ASSERT_GT(record.size(), 10u);
  client.SendRaw(record.substr(0, record.size() / 2));

  // Should the wait hang inside the half record, the rest arrives after a while so that the
  // test ends and reports it.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread rest([&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, 5s, [&] { return done; });
    client.SendRaw(record.substr(record.size() / 2));
  });

  const auto start = std::chrono::steady_clock::now();
  const bool ready = socket->WaitForData(300ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  rest.join();

  EXPECT_FALSE(ready);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(socket->Buffered(), 0u);

  // The half already read is kept: the record completes with the rest.
  ASSERT_TRUE(socket->WaitForData(5s));
  uint8_t buf[64];
  size_t n = socket->ReadSome(buf, sizeof buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "hello world");
}

TEST_F(TlsSocketTest, WriteToAPeerThatStopsReadingEndsAtItsDeadline) {
  TClient client(listener->Port());
  auto socket = Connect(client);
  // Far more than the socket buffers of both sides hold; the client reads none of it.
  const std::string data(64 << 20, 'x');
  EXPECT_THROW(socket->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                             std::chrono::steady_clock::now() + 500ms),
               ETlsTimedOut);
  EXPECT_FALSE(socket->Connected());
  EXPECT_THROW(socket->Write(reinterpret_cast<const uint8_t*>(data.data()), 1), ETlsClosed);
}

void NoOp(int) {}

TEST_F(TlsSocketTest, WriteInterruptedBySignalsStillDeliversEverything) {
  // A handler without SA_RESTART: a send blocked on a full socket fails with EINTR.
  struct sigaction sa {}, old {};
  sa.sa_handler = NoOp;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  TClient client(listener->Port());
  auto socket = Connect(client);
  const std::string data(4 << 20, 'x');

  std::promise<pthread_t> id;
  std::string error;
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    id.set_value(pthread_self());
    try {
      socket->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    } catch (const std::exception& e) {
      error = e.what();
    }
    finished = true;
  });
  const pthread_t writerId = id.get_future().get();
  for (int i = 0; i < 20 && !finished; ++i) {
    std::this_thread::sleep_for(20ms);
    pthread_kill(writerId, SIGUSR1);
  }

  // A record cut short by a writer that gave up must not hang the reader either.
  timeval limit{3, 0};
  setsockopt(client.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t received = 0;
  char buf[65536];
  while (received < data.size()) {
    // A writer that gave up sends nothing more: stop reading rather than hang.
    pollfd p{client.Fd(), POLLIN, 0};
    if (SSL_pending(client.Ssl()) == 0 && ::poll(&p, 1, 3000) == 0) break;
    int n = SSL_read(client.Ssl(), buf, sizeof buf);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  writer.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(error, "");
  EXPECT_EQ(received, data.size());
  EXPECT_TRUE(socket->Connected());
}

}  // namespace
