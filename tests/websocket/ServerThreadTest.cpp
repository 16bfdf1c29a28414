/*
 * Exercises TServerThread end to end over real TLS sockets on the loopback interface. It covers
 * activation failures, echo round trips, the connection cap and eviction, idle and opening
 * timeouts, close frames, the TLS version floor, the bind address and Origin checks. A self-signed
 * certificate is made once per suite by the openssl command-line tool under a temporary home, and
 * each test builds a server through MakeServer, whose handlers echo text with an "echo:" prefix
 * and count pass ends and disconnects in atomics. Tests call Start and then WaitActive to learn
 * the real port, or 0 on failure, and use Eventually for effects that land on server threads.
 */
#include "websocket/ServerThread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TestFrames.h"
#include "websocket/WebSocketCodec.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A TLS client written against OpenSSL directly, so the server is not tested with its own code.
class TTestClient {
 public:
  // Connecting and the TLS handshake both happen here, and failures are recorded rather than
  // thrown, so tests check TcpConnected and TlsUp. maxVersion caps what is offered while the floor
  // stays at TLS 1.0, which lets OldTlsVersionsRefused offer 1.0 or 1.1 alone.
  explicit TTestClient(int port, int maxVersion = TLS1_2_VERSION, const char* address = "127.0.0.1") {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");  // old versions refused by the server only
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    // A refused connect leaves connected_ false and skips SSL_connect, so tlsUp_ is false too; the
    // SSL object is still created, so the destructor frees it either way.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    tlsUp_ = connected_ && SSL_connect(ssl_) == 1;
  }
  // No SSL_shutdown or close frame is sent, so leaving a client's scope is how tests drop a socket
  // abruptly.
  ~TTestClient() {
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool TcpConnected() const { return connected_; }
  bool TlsUp() const { return tlsUp_; }

  // An ASSERT in a void helper returns only from Send: a short write fails the test, but the
  // caller keeps running.
  void Send(const std::string& bytes) { ASSERT_EQ(SSL_write(ssl_, bytes.data(), (int)bytes.size()), (int)bytes.size()); }
  // Reads exactly n bytes; fewer when the connection ends or 10 s pass.
  std::string Read(size_t n) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      // SSL_pending counts bytes OpenSSL has already decrypted and holds; poll cannot see them, so
      // it is consulted only when none are held, or a buffered frame would sit until the deadline.
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms poll slice lets the loop recheck the 10 s deadline.
        if (::poll(&p, 1, 100) == 0) continue;
      }
      char buf[4096];
      // Never asks for more than is still missing, so bytes of a following frame stay buffered for
      // the next call.
      int r = SSL_read(ssl_, buf, (int)std::min<size_t>(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, r);
    }
    return out;
  }
  // True when the server ends the connection within 10 s.
  bool WaitClosed() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) continue;
      char buf[256];
      if (SSL_read(ssl_, buf, sizeof buf) <= 0) return true;
    }
    return false;
  }
  // `headers`: further header lines, each ending with CR LF.
  std::string Handshake(const std::string& headers = "") {
    // The fixed Sec-WebSocket-Key makes the server's Sec-WebSocket-Accept value fixed too, which
    // EchoRoundTripAndDisconnectHookOnce compares byte for byte.
    Send("GET / HTTP/1.1\r\nHost: x\r\n" + headers + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string reply;
    // Reading a byte at a time consumes nothing past the blank line ending the reply; if the
    // server closes first, whatever arrived is returned.
    while (reply.find("\r\n\r\n") == std::string::npos) {
      std::string c = Read(1);
      if (c.empty()) break;
      reply += c;
    }
    return reply;
  }
  // One unmasked reply frame with a 2- or 4-byte header.
  std::string ReadTextFrame() {
    std::string head = Read(2);
    if (head.size() < 2) return "<closed>";
    size_t len = static_cast<uint8_t>(head[1]);
    if (len == 126) {
      std::string ext = Read(2);
      len = (static_cast<uint8_t>(ext[0]) << 8) | static_cast<uint8_t>(ext[1]);
    }
    return Read(len);
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
  bool connected_ = false;
  bool tlsUp_ = false;
};

// Tries up to 200 times, 50 ms apart, about 10 s in all, then once more so a condition met during
// the last sleep still counts.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class ServerThreadTest : public ::testing::Test {
 protected:
  // Runs once per suite: one self-signed key pair valid for two days under Certificado, also
  // copied as ca_cert.pem; if the openssl tool is missing, the assertion fails.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kelvra-ws-XXXXXX";
    // mkdtemp replaces the XXXXXX of tmpl in place and returns it; TearDownTestSuite removes the
    // whole tree and frees the pointer.
    home_ = new fs::path(mkdtemp(tmpl));
    fs::path certs = *home_ / "Certificado";
    fs::create_directories(certs);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                      (certs / "server_key.pem").string() + "' -out '" +
                      (certs / "server_cert.pem").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::copy_file(certs / "server_cert.pem", certs / "ca_cert.pem");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*home_);
    delete home_;
  }

  std::unique_ptr<TServerThread> MakeServer(const fs::path& home, int port = 0, TServerLimits limits = {}) {
    TServerHandlers handlers;
    // "throw" makes the handler fail without replying; "session" and "no session" set the flag the
    // cap and idle rules consult, and are echoed like any other text.
    handlers.onMessage = [this](const std::string& text, TClientConnection& conn) {
      if (text == "throw") throw std::runtime_error("falha no roteador");
      if (text == "session") conn.SetHasSession(true);
      if (text == "no session") conn.SetHasSession(false);
      conn.SendClientMessage("echo:" + text);
    };
    handlers.onPassEnd = [this] { ++passEnds; };
    handlers.onDisconnect = [this] { ++disconnects; };
    handlers.onActivationFailed = [this](const std::string& line) {
      std::lock_guard lock(logLock);
      failures.push_back(line);
    };
    // The log sink accepts every line, storing it in arrival order under logLock, because server
    // threads append while the test thread reads.
    return std::make_unique<TServerThread>(port, home.string(), handlers, [this](const std::string& l) {
      std::lock_guard lock(logLock);
      log.push_back(l);
      return true;
    }, limits);
  }
  // rfind from position 0 only matches at the start, so this is a prefix test.
  bool Logged(const std::string& prefix) {
    auto l = Log();
    return std::any_of(l.begin(), l.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(logLock);
    return log;
  }
  // The exact line logged when listening on every address succeeds.
  static std::string Listening(int port) {
    return "Servidor socket escutando em todos os endereços, porta " + std::to_string(port) + ".";
  }

  static fs::path* home_;
  std::atomic<int> passEnds{0};
  std::atomic<int> disconnects{0};
  std::mutex logLock;
  std::vector<std::string> log;
  std::vector<std::string> failures;  // what onActivationFailed was told
};
fs::path* ServerThreadTest::home_ = nullptr;

// With no Certificado/server_cert.pem in an empty home, activation fails: WaitActive gives 0, one
// line is logged, and onActivationFailed receives that same line.
TEST_F(ServerThreadTest, MissingCertificateIsLoggedAndEndsTheThread) {
  char tmpl[] = "/tmp/kelvra-ws-empty-XXXXXX";
  fs::path empty = mkdtemp(tmpl);
  auto server = MakeServer(empty);
  server->Start();
  EXPECT_EQ(server->WaitActive(10s), 0);
  EXPECT_FALSE(server->Active());
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_NE(Log()[0].find("Falha ao ativar o servidor socket na porta 0: Certificado ausente ou inválido: "),
            std::string::npos) << Log()[0];
  EXPECT_NE(Log()[0].find("Certificado/server_cert.pem"), std::string::npos);
  EXPECT_EQ(failures, Log());
  server->Stop();
  fs::remove_all(empty);
}

// A second server on the port the first one holds must fail with the system's address-in-use text,
// logged after the first server's listening line.
TEST_F(ServerThreadTest, PortInUseIsLogged) {
  auto first = MakeServer(*home_);
  first->Start();
  int port = first->WaitActive(10s);
  ASSERT_GT(port, 0);
  auto second = MakeServer(*home_, port);
  second->Start();
  EXPECT_EQ(second->WaitActive(10s), 0);
  ASSERT_EQ(Log().size(), 2u);
  EXPECT_EQ(Log()[0], Listening(port));
  EXPECT_EQ(Log()[1], "Falha ao ativar o servidor socket na porta " + std::to_string(port) +
                          ": Não foi possível escutar na porta " + std::to_string(port) +
                          ": Address already in use");
}

// A text frame and a binary frame of gzip data go out together; both come back as echoed text, so
// the binary payload reaches the handler decompressed.
TEST_F(ServerThreadTest, EchoRoundTripAndDisconnectHookOnce) {
  auto server = MakeServer(*home_);
  server->Start();
  int port = server->WaitActive(10s);
  ASSERT_GT(port, 0);
  {
    TTestClient client(port);
    ASSERT_TRUE(client.TlsUp());
    EXPECT_EQ(client.Handshake(), "HTTP/1.1 101 Switching Protocols\r\n"
                                  "Upgrade: websocket\r\n"
                                  "Connection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                                  "Access-Control-Allow-Origin: *\r\n"
                                  "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                                  "Access-Control-Allow-Headers: Content-Type\r\n"
                                  "Access-Control-Allow-Credentials: true\r\n\r\n");
    client.Send(ClientFrame(1, "ola") + ClientFrame(2, Gzip("comprimido")));
    EXPECT_EQ(client.ReadTextFrame(), "echo:ola");
    EXPECT_EQ(client.ReadTextFrame(), "echo:comprimido");
    EXPECT_EQ(disconnects, 0);
  }  // the client drops the socket without a close frame
  // Dropping the socket must fire onDisconnect once; the 200 ms pause then checks that no second
  // call arrives late.
  EXPECT_TRUE(Eventually([&] { return disconnects == 1; }));
  EXPECT_GE(passEnds, 2);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(disconnects, 1);
}

// Counts this process's open descriptors by listing /proc/self/fd, so it needs Linux.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ServerThreadTest, EndedConnectionReleasesItsSocketWithoutANewClient) {
  auto server = MakeServer(*home_);
  server->Start();
  int port = server->WaitActive(10s);
  ASSERT_GT(port, 0);
  {
    TTestClient warmUp(port);  // whatever the first TLS connection opens for good
    ASSERT_EQ(warmUp.Handshake().substr(0, 12), "HTTP/1.1 101");
  }
  ASSERT_TRUE(Eventually([&] { return disconnects == 1; }));
  // The baseline is taken after a warm-up connection has ended, so descriptors the first TLS use
  // keeps open for good are not counted as a leak.
  const size_t before = OpenDescriptors();
  {
    TTestClient client(port);
    ASSERT_EQ(client.Handshake().substr(0, 12), "HTTP/1.1 101");
  }
  // the client's own descriptor is gone; the server's side must follow with no further accept
  EXPECT_TRUE(Eventually([&] { return disconnects == 2 && OpenDescriptors() == before; }))
      << OpenDescriptors() << " open, " << before << " before";
}

// With a cap of two and both connections holding a session, none can be evicted, so a third fails
// before TLS completes and the cap is logged.
TEST_F(ServerThreadTest, ConnectionOverTheCapIsClosedAndAdmittedOnceOneLeaves) {
  auto server = MakeServer(*home_, 0, {.maxConnections = 2});
  server->Start();
  int port = server->WaitActive(10s);
  ASSERT_GT(port, 0);
  auto first = std::make_unique<TTestClient>(port);
  TTestClient second(port);
  // front ends with a session: none of them gives way to a newcomer
  for (TTestClient* c : {first.get(), &second}) {
    ASSERT_EQ(c->Handshake().substr(0, 12), "HTTP/1.1 101");
    c->Send(ClientFrame(1, "session"));
    ASSERT_EQ(c->ReadTextFrame(), "echo:session");
  }
  {
    TTestClient third(port);
    EXPECT_FALSE(third.TlsUp());
  }
  EXPECT_TRUE(Eventually([&] {
    return Logged("Limite de 2 conexões abertas atingido (sitef/max_connections); novas conexões são encerradas.");
  }));
  first.reset();
  EXPECT_TRUE(Eventually([&] { return disconnects == 1; }));
  // the slot frees as the thread ends; a client right then may still be refused
  bool served = Eventually([&] {
    // Each attempt needs a fresh client because a refused one is already closed; Eventually
    // retries until the freed slot admits one that echoes.
    TTestClient next(port);
    if (!next.TlsUp() || next.Handshake().substr(0, 12) != "HTTP/1.1 101") return false;
    next.Send(ClientFrame(1, "ola"));
    return next.ReadTextFrame() == "echo:ola";
  });
  EXPECT_TRUE(served);
  EXPECT_TRUE(Logged("Conexões encerradas por causa do limite de conexões: "));
}

// Three open connections reach the cap of three; the newcomer is served by closing silentLongest,
// which has no session and the longest silence, while withSession keeps working.
TEST_F(ServerThreadTest, AtTheCapTheConnectionWithoutSessionSilentLongestGivesWay) {
  auto server = MakeServer(*home_, 0, {.maxConnections = 3});
  server->Start();
  int port = server->WaitActive(10s);
  ASSERT_GT(port, 0);
  TTestClient withSession(port), silentLongest(port), silent(port);
  ASSERT_EQ(withSession.Handshake().substr(0, 12), "HTTP/1.1 101");
  withSession.Send(ClientFrame(1, "session"));
  ASSERT_EQ(withSession.ReadTextFrame(), "echo:session");
  ASSERT_EQ(silentLongest.Handshake().substr(0, 12), "HTTP/1.1 101");
  ASSERT_EQ(silent.Handshake().substr(0, 12), "HTTP/1.1 101");
  // the later one sends a byte: a message begun is no less silence than none for the rule
  silent.Send(ClientFrame(1, "x").substr(0, 1));

  TTestClient newcomer(port);
  ASSERT_EQ(newcomer.Handshake().substr(0, 12), "HTTP/1.1 101");
  newcomer.Send(ClientFrame(1, "ola"));
  EXPECT_EQ(newcomer.ReadTextFrame(), "echo:ola");
  EXPECT_TRUE(silentLongest.WaitClosed());
  EXPECT_TRUE(Logged("Limite de 3 conexões abertas atingido (sitef/max_connections); a conexão sem sessão inativa há "
                     "mais tempo foi encerrada para atender uma nova."));
  withSession.Send(ClientFrame(1, "still"));
  EXPECT_EQ(withSession.ReadTextFrame(), "echo:still");
}

// With a 300 ms idle timeout, connections without a session close, including one whose session was
// set and then cleared; the one still holding a session survives the same silence.
TEST_F(ServerThreadTest, IdleConnectionWithoutSessionIsClosedAndOneWithASessionStays) {
  auto server = MakeServer(*home_, 0, {.idleTimeout = 300ms});
  server->Start();
  int port = server->WaitActive(10s);
  ASSERT_GT(port, 0);
  TTestClient withSession(port), finished(port), without(port);
  for (TTestClient* c : {&withSession, &finished}) {
    ASSERT_EQ(c->Handshake().substr(0, 12), "HTTP/1.1 101");
    c->Send(ClientFrame(1, "session"));
    ASSERT_EQ(c->ReadTextFrame(), "echo:session");
  }
  finished.Send(ClientFrame(1, "no session"));
  ASSERT_EQ(finished.ReadTextFrame(), "echo:no session");
  ASSERT_EQ(without.Handshake().substr(0, 12), "HTTP/1.1 101");

  // both without a session end; by then the one with a session has been as silent as they
  EXPECT_TRUE(without.WaitClosed());
  EXPECT_TRUE(finished.WaitClosed());
  EXPECT_TRUE(Logged("Conexão sem sessão inativa por "));
  withSession.Send(ClientFrame(1, "still"));
  EXPECT_EQ(withSession.ReadTextFrame(), "echo:still");
}

// With a 1 s opening limit, a client that finishes TLS but never sends its request is closed and
// the limit is logged.
TEST_F(ServerThreadTest, OpeningHandshakePastItsDeadlineIsClosed) {
  auto server = MakeServer(*home_, 0, {.handshakeTimeout = 1s});
  server->Start();
  int port = server->WaitActive(10s);
  ASSERT_GT(port, 0);
  TTestClient opened(port);
  ASSERT_EQ(opened.Handshake().substr(0, 12), "HTTP/1.1 101");
  {
    TTestClient silent(port);  // TLS done, the WebSocket request never comes
    ASSERT_TRUE(silent.TlsUp());
    EXPECT_TRUE(silent.WaitClosed());
  }
  EXPECT_TRUE(Eventually([&] {
    return Logged("Abertura da conexão não concluída em 1 s (sitef/handshake_timeout_s); conexão encerrada.");
  }));
  // opened earlier, so its deadline has passed too: a finished opening is not touched by it
  opened.Send(ClientFrame(1, "ainda"));
  EXPECT_EQ(opened.ReadTextFrame(), "echo:ainda");
}

TEST_F(ServerThreadTest, CloseFrameEndsTheConnection) {
  auto server = MakeServer(*home_);
  server->Start();
  int port = server->WaitActive(10s);
  TTestClient client(port);
  client.Handshake();
  // Opcode 8 is a close frame; the server answers with an empty close frame, bytes 0x88 0x00, then
  // closes, and the log gains only the disconnect line.
  client.Send(ClientFrame(8, ""));
  EXPECT_EQ(client.Read(2), std::string("\x88\x00", 2));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return disconnects == 1; }));
  EXPECT_EQ(Log(), (std::vector<std::string>{Listening(port), "Disconectado"}));
}

// Twenty messages from each of two clients are interleaved; each must get exactly its own echoes,
// in order, so replies never cross connections.
TEST_F(ServerThreadTest, EachConnectionGetsItsOwnReplies) {
  auto server = MakeServer(*home_);
  server->Start();
  int port = server->WaitActive(10s);
  TTestClient a(port), b(port);
  a.Handshake();
  b.Handshake();
  for (int i = 0; i < 20; ++i) {
    a.Send(ClientFrame(1, "a" + std::to_string(i)));
    b.Send(ClientFrame(1, "b" + std::to_string(i)));
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(a.ReadTextFrame(), "echo:a" + std::to_string(i));
    EXPECT_EQ(b.ReadTextFrame(), "echo:b" + std::to_string(i));
  }
}

// A handler exception closes only its own connection and logs "Conexão encerrada: " followed by
// the exception text; the other client still gets echoes.
TEST_F(ServerThreadTest, ThrowingHandlerClosesOnlyThatConnection) {
  auto server = MakeServer(*home_);
  server->Start();
  int port = server->WaitActive(10s);
  TTestClient bad(port), good(port);
  bad.Handshake();
  good.Handshake();
  bad.Send(ClientFrame(1, "throw"));
  EXPECT_TRUE(bad.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return disconnects == 1; }));
  EXPECT_EQ(Log(), (std::vector<std::string>{Listening(port), "Conexão encerrada: falha no roteador"}));
  good.Send(ClientFrame(1, "still here"));
  EXPECT_EQ(good.ReadTextFrame(), "echo:still here");
}

// Stop ends both a connection past its opening and one still awaiting its request, fires
// onDisconnect for each, and closes the listener, so a later TCP connect is refused.
TEST_F(ServerThreadTest, StopClosesConnectionsAndTheListener) {
  auto server = MakeServer(*home_);
  server->Start();
  int port = server->WaitActive(10s);
  TTestClient idle(port), handshaking(port);
  idle.Handshake();
  ASSERT_TRUE(handshaking.TlsUp());  // TLS up, WebSocket request never sent
  server->Stop();
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(handshaking.WaitClosed());
  EXPECT_EQ(disconnects, 2);
  EXPECT_FALSE(server->Active());
  TTestClient late(port);
  EXPECT_FALSE(late.TcpConnected());
}

TEST_F(ServerThreadTest, OldTlsVersionsRefused) {
  auto server = MakeServer(*home_);
  server->Start();
  int port = server->WaitActive(10s);
  // TLS 1.0 and 1.1 connect over TCP but fail the TLS handshake.
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(version);
    TTestClient client(port, version);
    EXPECT_TRUE(client.TcpConnected());
    EXPECT_FALSE(client.TlsUp());
  }
  TTestClient modern(port, TLS1_3_VERSION);  // offers 1.3, settles on 1.2
  EXPECT_TRUE(modern.TlsUp());
  EXPECT_EQ(modern.Handshake().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  EXPECT_EQ(disconnects, 0) << "a refused TLS handshake is not a connection";
}

TEST_F(ServerThreadTest, BindAddressListensThereOnly) {
  auto server = MakeServer(*home_);
  server->SetBindAddress("127.0.0.1");
  server->Start();
  int port = server->WaitActive(10s);
  ASSERT_GT(port, 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"Servidor socket escutando em 127.0.0.1, porta " + std::to_string(port) + "."});
  TTestClient there(port);
  EXPECT_TRUE(there.TlsUp());
  TTestClient elsewhere(port, TLS1_2_VERSION, "127.0.0.2");  // also this machine, another address
  EXPECT_FALSE(elsewhere.TcpConnected());
}

TEST_F(ServerThreadTest, BindAddressThatIsNotAnAddressFailsActivation) {
  // A host name, an out-of-range octet and a trailing space are each rejected as given, with no
  // lookup or trimming, and the failure reaches both onActivationFailed and the log.
  for (const char* address : {"localhost", "300.1.1.1", "10.0.0.1 "}) {
    SCOPED_TRACE(address);
    auto server = MakeServer(*home_);
    server->SetBindAddress(address);
    server->Start();
    EXPECT_EQ(server->WaitActive(10s), 0);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back(), std::string("Falha ao ativar o servidor socket na porta 0: Endereço de escuta inválido: ") + address);
    EXPECT_EQ(Log().back(), failures.back());
  }
}

// Each case starts a fresh server with its own list. Matching ignores letter case and a trailing
// slash in the list, but not scheme, port or an extended host, and a request with no Origin
// passes.
TEST_F(ServerThreadTest, AllowedOriginsDecideTheOpeningHandshake) {
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case { const char* allowed; const char* originHeader; bool accepted; };
  const Case cases[] = {
      {"", "Origin: https://evil.example\r\n", true},  // key unset: every Origin, as always
      {"https://pdv.loja, http://localhost:8080", "Origin: https://pdv.loja\r\n", true},
      {"https://pdv.loja, http://localhost:8080", "origin: http://LOCALHOST:8080\r\n", true},
      {"https://pdv.loja/", "Origin: https://pdv.loja\r\n", true},
      {"https://pdv.loja", "", true},  // not a browser
      {"https://pdv.loja", "Origin: https://evil.example\r\n", false},
      {"https://pdv.loja", "Origin: https://pdv.loja.evil.example\r\n", false},
      {"https://pdv.loja", "Origin: http://pdv.loja\r\n", false},
      {"https://pdv.loja", "Origin: null\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allowed) + " / " + c.originHeader);
    // The fixture outlives the loop, so the count is reset for each case.
    disconnects = 0;
    auto server = MakeServer(*home_);
    server->SetAllowedOrigins(ParseAllowedOrigins(c.allowed));
    server->Start();
    int port = server->WaitActive(10s);
    {
      TTestClient client(port);
      std::string reply = client.Handshake(c.originHeader);
      if (c.accepted) {
        EXPECT_EQ(reply.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
        client.Send(ClientFrame(1, "ola"));
        EXPECT_EQ(client.ReadTextFrame(), "echo:ola");
      } else {
        EXPECT_EQ(reply, forbidden);
        EXPECT_TRUE(client.WaitClosed());
        // Drops the 8 characters of "Origin: " and the closing CR LF, e.g. "Origin: null\r\n"
        // gives "null", which the refusal log line must end with.
        std::string origin = std::string(c.originHeader).substr(8);
        origin.resize(origin.size() - 2);
        EXPECT_TRUE(Eventually([&] { return Log().back() == "Conexão recusada: origem não permitida: " + origin; }))
            << Log().back();
      }
    }
    server->Stop();
    // After Stop, an accepted connection has counted one disconnect and a refused one none.
    EXPECT_EQ(disconnects, c.accepted ? 1 : 0) << "a refused handshake leaves the TEF side alone";
  }
}

}  // namespace
