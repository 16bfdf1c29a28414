// Network client of the benchmark: drives the real service (or the Beast echo server) over TLS
// WebSocket and prints one JSON object with what it timed. No interpreter in the timed path.
//
//   net_client echo    --port P --count N --size 200 --pid PID
//   net_client steps   --port P --token JWT --count N --pid PID
//   net_client payment --port P --token JWT
//   net_client print   --port P --size BYTES --folder PROGRAM_FOLDER
//   net_client bulk    --port P --size BYTES               (the raw TLS floor, against the echo)
//   net_client idle    --port P --count N --pid PID
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock interval to microseconds as a double, so sub-microsecond parts are kept.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One blocking TLS WebSocket connection to the loopback. The constructor completes TCP connect,
// the TLS handshake and the HTTP upgrade, so a constructed object is ready to send frames. in_
// holds bytes that have been read but not yet consumed.
class TWsClient {
 public:
  TWsClient(SSL_CTX* ctx, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
    // The key is fixed and the reply's accept header is not checked; only the status line is.
    const std::string request =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    WriteAll(request.data(), request.size());
    while (in_.find("\r\n\r\n") == std::string::npos) Fill();
    if (in_.compare(0, 12, "HTTP/1.1 101") != 0) throw std::runtime_error("upgrade refused");
    // Only the headers are erased; any frame bytes that arrived with the response stay in in_ for
    // Receive.
    in_.erase(0, in_.find("\r\n\r\n") + 4);
  }
  ~TWsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the socket and the SSL handle, which the destructor frees; a copy would free
  // them twice.
  TWsClient(const TWsClient&) = delete;
  TWsClient& operator=(const TWsClient&) = delete;

  // One masked text frame, as a browser sends it.
  void Send(const std::string& text) {
    std::string frame;
    frame.reserve(text.size() + 14);
    // 0x81 is FIN plus the text opcode: one unfragmented text message.
    frame.push_back(static_cast<char>(0x81));
    const uint64_t n = text.size();
    // Length encoding: up to 125 fits in the 7 bits, 126 is followed by a 16-bit big-endian length
    // and 127 by a 64-bit one. The 0x80 bit marks the frame as masked. A 200-byte text gives 0x81,
    // 0xFE, 0x00, 0xC8, then the 4 key bytes.
    if (n <= 125) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    const uint8_t key[4] = {0x3A, 0x91, 0x5C, 0xE7};
    frame.append(reinterpret_cast<const char*>(key), 4);
    const size_t start = frame.size();
    frame += text;
    // i & 3 cycles through the 4 key bytes, XORing each payload byte in place after the header.
    for (size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ key[i & 3]);
    WriteAll(frame.data(), frame.size());
  }

  // The payload of the next data frame (the service never fragments).
  std::string Receive() {
    // Loops past control frames other than close, such as ping and pong, and returns the first
    // text or binary payload.
    for (;;) {
      while (in_.size() < 2) Fill();
      const uint8_t b0 = static_cast<uint8_t>(in_[0]), b1 = static_cast<uint8_t>(in_[1]);
      size_t header = 2;
      // Server frames carry no mask key, so the header is 2, 4 or 10 bytes depending on the 7-bit
      // length code.
      uint64_t length = b1 & 0x7F;
      if (length == 126) header += 2;
      if (length == 127) header += 8;
      while (in_.size() < header) Fill();
      if (length >= 126) {
        length = 0;
        // The extended length is read big-endian from the bytes after the first two.
        for (size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<uint8_t>(in_[i]);
      }
      while (in_.size() < header + length) Fill();
      std::string payload = in_.substr(header, length);
      in_.erase(0, header + length);
      const uint8_t opcode = b0 & 0x0F;
      // A close frame ends the run through an exception, which main reports as an error.
      if (opcode == 8) throw std::runtime_error("closed by the server");
      if (opcode == 1 || opcode == 2) return payload;
    }
  }

  void Close() {
    // A masked close frame with an empty payload and its 4 key bytes. Write errors are ignored,
    // because the server may already have gone. The descriptor itself is closed only by the
    // destructor.
    const char frame[] = {static_cast<char>(0x88), static_cast<char>(0x80), 0, 0, 0, 0};
    try {
      WriteAll(frame, sizeof frame);
    } catch (...) {
    }
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  void WriteAll(const char* data, size_t size) {
    while (size > 0) {
      // Writes at most 1 MiB per call, since SSL_write takes an int length, and advances past
      // whatever was written until nothing is left.
      const int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
      if (n <= 0) throw std::runtime_error("TLS write failed");
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  void Fill() {
    char buffer[65536];
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    // A read of zero or an error throws, so a dropped connection ends the mode with exit code 1.
    if (n <= 0) throw std::runtime_error("connection closed");
    in_.append(buffer, static_cast<size_t>(n));
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string in_;
};

// argv[1] is the mode and options follow in flag/value pairs; a trailing flag without a value is
// dropped, and a repeated flag keeps its last value. A missing option reads as "", and stoi on
// that throws, so main exits with 1.
std::map<std::string, std::string> Options(int argc, char** argv) {
  std::map<std::string, std::string> o;
  for (int i = 2; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
  return o;
}

// CPU time of every thread of a process, in nanoseconds (field 1 of each task's schedstat).
double ProcessCpuNs(int pid) {
  double total = 0;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(folder.c_str());
  // A process that cannot be listed, for example one that has exited, counts as zero CPU.
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries; every other entry is one thread id.
    if (e->d_name[0] == '.') continue;
    std::ifstream f(folder + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (f >> ns) total += ns;
  }
  ::closedir(dir);
  return total;
}

long RssAnonKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// The value of a string member of a flat JSON text ("" when absent); enough for the service's replies.
std::string Member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  // The value runs to the next quote, with no unescaping, and the key must have no space after the
  // colon. For {"type":"collect"} and "type" the result is collect. With no closing quote the rest
  // of the text is returned.
  return json.substr(start, json.find('"', start) - start);
}

struct Stats {
  double median = 0, p99 = 0;
};

// Takes the samples by value and sorts the copy. The median is the upper middle for an even count.
// For p99, 1000 samples give index 990; 50 samples give index 49, the largest one.
Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
  return s;
}

// Replies of type "message" are skipped. The first other reply must carry session_uuid, otherwise
// the run fails and the reply is quoted in the error.
std::string StartSession(TWsClient& ws, const std::string& token) {
  ws.Send(R"({"route":"/session/start","type":"session","token":")" + token + "\"}");
  for (;;) {
    const std::string msg = ws.Receive();
    if (Member(msg, "type") == "message") continue;
    const std::string uuid = Member(msg, "session_uuid");
    if (uuid.empty()) throw std::runtime_error("session not started: " + msg);
    return uuid;
  }
}

void FinishSession(TWsClient& ws, const std::string& uuid) {
  ws.Send(R"({"route":"/session/finish","type":"session","session_uuid":")" + uuid + "\"}");
  // Discards every reply until one of type "session" arrives.
  while (Member(ws.Receive(), "type") != "session") {
  }
}

// Answers a prompt other than a collect as an operator would: acknowledges a notice, says yes,
// takes the first option. False when `type` is no prompt.
bool AnswerOtherPrompt(TWsClient& ws, const std::string& type) {
  if (type == "confirmation")
    ws.Send(R"({"route":"/transaction","type":"confirmation"})");
  else if (type == "question")
    ws.Send(R"({"route":"/transaction","type":"question","response":"Sim"})");
  else if (type == "menu")
    ws.Send(R"({"route":"/transaction","type":"menu","response":"1","back_menu":false})");
  else
    return false;
  return true;
}

std::string TransactionRequest(const std::string& uuid) {
  return R"({"route":"/transaction","type":"transaction","operation":3,"payer_name":"Bench",)"
         R"("transaction_value":12.5,"number_of_installments":1,"session_uuid":")" +
         uuid + "\"}";
}

// A 200-byte client message shaped like a dialogue answer.
std::string Message(size_t size) {
  std::string s = R"({"route":"/transaction","type":"collect","typed":true,"response":")";
  while (s.size() + 2 < size) s.push_back('7');
  return s + "\"}";
}

int RunEcho(SSL_CTX* ctx, std::map<std::string, std::string>& o) {
  const int count = std::stoi(o["--count"]);
  const int pid = std::stoi(o["--pid"]);
  TWsClient ws(ctx, std::stoi(o["--port"]));
  const std::string msg = Message(std::stoul(o["--size"]));
  // 100 untimed round trips warm up the connection and the server before measuring.
  for (int i = 0; i < 100; ++i) {
    ws.Send(msg);
    ws.Receive();
  }
  std::vector<double> rtt;
  rtt.reserve(static_cast<size_t>(count));
  const double cpu0 = ProcessCpuNs(pid);
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    ws.Send(msg);
    ws.Receive();
    rtt.push_back(Micros(Clock::now() - t0));
  }
  // The server's CPU time per message in microseconds: 2,000,000 ns over 1000 messages gives 2.0.
  const double cpu = (ProcessCpuNs(pid) - cpu0) / 1000.0 / count;
  ws.Close();
  const Stats s = Summarise(rtt);
  std::printf("{\"median_us\":%.1f,\"p99_us\":%.1f,\"cpu_us\":%.2f}\n", s.median, s.p99, cpu);
  return 0;
}

// Times each collect step from sending an answer to the arrival of the next collect. Other prompts
// in between are answered at once, and their round trips fall into that step. The first 100
// collects are warm-up.
int RunSteps(SSL_CTX* ctx, std::map<std::string, std::string>& o) {
  const int pid = std::stoi(o["--pid"]);
  constexpr int kWarmUp = 100;
  TWsClient ws(ctx, std::stoi(o["--port"]));
  const std::string uuid = StartSession(ws, o["--token"]);
  const std::string answer = Message(100);
  ws.Send(TransactionRequest(uuid));
  std::vector<double> rtt;
  int prompts = 0;
  double cpu0 = 0, cpuSteps = 0;
  Clock::time_point sent{};
  for (;;) {
    const std::string msg = ws.Receive();
    const std::string type = Member(msg, "type");
    if (type == "result") break;
    if (type != "collect") {
      AnswerOtherPrompt(ws, type);
      continue;
    }
    ++prompts;
    if (prompts > kWarmUp) rtt.push_back(Micros(Clock::now() - sent));
    // cpu0 and cpuSteps are both taken at collect 100. With 150 collects there are then 50 timed
    // steps, and the CPU span from collect 100 to collect 150 covers those 50, so the two counts
    // match.
    if (prompts == kWarmUp) cpu0 = ProcessCpuNs(pid);
    cpuSteps = ProcessCpuNs(pid);
    sent = Clock::now();
    ws.Send(answer);
  }
  FinishSession(ws, uuid);
  ws.Close();
  const Stats s = Summarise(rtt);
  const double cpu = rtt.empty() ? 0 : (cpuSteps - cpu0) / 1000.0 / static_cast<double>(rtt.size());
  std::printf("{\"median_us\":%.1f,\"p99_us\":%.1f,\"cpu_us\":%.2f,\"steps\":%zu}\n", s.median, s.p99, cpu,
              rtt.size());
  return 0;
}

// Records every reply as [ms since the request, type] until the result, answers each collect with
// "1", and prints the total and the result's status.
int RunPayment(SSL_CTX* ctx, std::map<std::string, std::string>& o) {
  TWsClient ws(ctx, std::stoi(o["--port"]));
  const std::string uuid = StartSession(ws, o["--token"]);
  const auto t0 = Clock::now();
  ws.Send(TransactionRequest(uuid));
  std::string events, status;
  for (;;) {
    const std::string msg = ws.Receive();
    const std::string type = Member(msg, "type");
    char line[96];
    // The 96-byte buffer truncates a very long type rather than overflowing.
    std::snprintf(line, sizeof line, "%s[%.2f,\"%s\"]", events.empty() ? "" : ",",
                  Micros(Clock::now() - t0) / 1000.0, type.c_str());
    events += line;
    if (type == "result") {
      status = Member(msg, "status");
      break;
    }
    if (type == "collect")
      ws.Send(R"({"route":"/transaction","type":"collect","typed":true,"response":"1"})");
    else
      AnswerOtherPrompt(ws, type);
  }
  const double total = Micros(Clock::now() - t0) / 1000.0;
  FinishSession(ws, uuid);
  ws.Close();
  std::printf("{\"total_ms\":%.2f,\"status\":\"%s\",\"events\":[%s]}\n", total, status.c_str(), events.c_str());
  return 0;
}

// Encodes whole 3-byte groups only, so decodedSize is rounded down to a multiple of 3 and no
// padding is needed: 3 bytes give 4 characters. The shifts 18, 12, 6 and 0 take the four 6-bit
// groups of each 24-bit value.
std::string Base64(size_t decodedSize) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve(decodedSize / 3 * 4 + 4);
  // Printable bytes: a layout document of receipt-like lines.
  const std::string line = "TEXTO;LINHA DO COMPROVANTE DE TESTE 0123456789\n";
  for (size_t i = 0; i + 3 <= decodedSize; i += 3) {
    const uint32_t v = (static_cast<uint8_t>(line[i % line.size()]) << 16) |
                       (static_cast<uint8_t>(line[(i + 1) % line.size()]) << 8) |
                       static_cast<uint8_t>(line[(i + 2) % line.size()]);
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.push_back(kAlphabet[(v >> 6) & 63]);
    text.push_back(kAlphabet[v & 63]);
  }
  return text;
}

std::string PrintRequest(size_t base64Size) {
  // base64Size / 4 * 3 decoded bytes give base64Size rounded down to a multiple of 4 characters: 4
  // MiB gives 3 MiB decoded and 4 MiB of text. The JSON around it adds to the frame.
  return R"({"route":"/print","type":"print","file_type":"gdi","data":")" + Base64(base64Size / 4 * 3) + "\"}";
}

int RunPrint(SSL_CTX* ctx, std::map<std::string, std::string>& o) {
  const std::string message = PrintRequest(std::stoul(o["--size"]));
  // The watch is set before the message is sent, so a document written quickly is not missed.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, o["--folder"].c_str(), IN_CLOSE_WRITE) < 0)
    throw std::runtime_error("inotify");
  TWsClient ws(ctx, std::stoi(o["--port"]));
  const auto t0 = Clock::now();
  ws.Send(message);
  // The route writes the decoded document and closes it before its fixed wait and the queue.
  double ms = -1;
  alignas(inotify_event) char buffer[4096];
  while (ms < 0) {
    pollfd p{watch, POLLIN, 0};
    // Each wait allows 30 seconds; a timeout or a poll error fails the run.
    if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("no document written");
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0 && std::strstr(e->name, "_Temp.gdi") != nullptr) ms = Micros(Clock::now() - t0) / 1000.0;
      // Each record is the fixed header followed by len name bytes. The buffer is aligned for
      // inotify_event so the cast reads a well-aligned header.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ws.Close();
  ::close(watch);
  std::printf("{\"ms\":%.2f}\n", ms);
  return 0;
}

// Against the echo server a message above 64 KiB is answered with its size only, so this times the
// upload in one direction plus a short reply.
int RunBulk(SSL_CTX* ctx, std::map<std::string, std::string>& o) {
  const std::string message = PrintRequest(std::stoul(o["--size"]));
  TWsClient ws(ctx, std::stoi(o["--port"]));
  const auto t0 = Clock::now();
  ws.Send(message);
  ws.Receive();
  const double ms = Micros(Clock::now() - t0) / 1000.0;
  ws.Close();
  std::printf("{\"ms\":%.2f}\n", ms);
  return 0;
}

int RunIdle(SSL_CTX* ctx, std::map<std::string, std::string>& o) {
  const int count = std::stoi(o["--count"]);
  const int pid = std::stoi(o["--pid"]);
  const long before = RssAnonKiB(pid);
  std::vector<std::unique_ptr<TWsClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<TWsClient>(ctx, std::stoi(o["--port"])));
  // 300 ms lets the server settle its memory for the new connections before RSS is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long during = RssAnonKiB(pid);
  for (auto& c : clients) c->Close();
  clients.clear();
  // Returned: back within a tenth of what the idle connections took.
  const long allowance = std::max<long>(64, (during - before) / 10);
  const auto closed = Clock::now();
  long after = RssAnonKiB(pid);
  double returnedMs = -1;
  // Polls every 20 ms for up to 2 seconds; returned_ms stays -1 if memory never falls within the
  // allowance.
  while (Clock::now() - closed < std::chrono::seconds(2)) {
    after = RssAnonKiB(pid);
    if (after <= before + allowance) {
      returnedMs = Micros(Clock::now() - closed) / 1000.0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("{\"idle_kib\":%ld,\"with_connections_kib\":%ld,\"per_connection_kib\":%.1f,\"after_kib\":%ld,"
              "\"returned_ms\":%.0f}\n",
              before, during, static_cast<double>(during - before) / count, after, returnedMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: net_client echo|steps|payment|print|bulk|idle --port P ...\n");
    return 2;
  }
  try {
    // The unique_ptr frees the context on every return path, including the one taken by an
    // exception.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // A bench against servers with throw-away certificates on the loopback.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    auto o = Options(argc, argv);
    const std::string mode = argv[1];
    // Each mode returns its own exit code. An unknown mode or a missing argument returns 2, and
    // any exception returns 1.
    if (mode == "echo") return RunEcho(ctx.get(), o);
    if (mode == "steps") return RunSteps(ctx.get(), o);
    if (mode == "payment") return RunPayment(ctx.get(), o);
    if (mode == "print") return RunPrint(ctx.get(), o);
    if (mode == "bulk") return RunBulk(ctx.get(), o);
    if (mode == "idle") return RunIdle(ctx.get(), o);
    std::fprintf(stderr, "net_client: unknown mode %s\n", mode.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "net_client: %s\n", e.what());
    return 1;
  }
}
