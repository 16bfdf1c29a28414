#include "websocket/WebSocketCodec.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>

namespace {

constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key:";
constexpr std::string_view kOriginHeader = "origin:";

std::string Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// "https://pdv.loja" and "https://pdv.loja/" name the same origin.
std::string OriginForm(std::string_view s) {
  std::string out = Trim(s);
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string GenerateSecWebSocketAccept(const std::string& secWebSocketKey) {
  std::string input = secWebSocketKey + kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

bool THandshakeRequest::AddLine(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return false;
  if (line.compare(0, kKeyHeader.size(), kKeyHeader) == 0)
    key_ = Trim(std::string_view(line).substr(kKeyHeader.size()));
  else if (line.size() >= kOriginHeader.size() &&
           EqualsIgnoringCase(std::string_view(line).substr(0, kOriginHeader.size()), kOriginHeader))
    origin_ = Trim(std::string_view(line).substr(kOriginHeader.size()));
  return true;
}

std::string BuildHandshakeResponse(const std::string& acceptValue) {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         acceptValue +
         "\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Allow-Credentials: true\r\n"
         "\r\n";
}

size_t FrameHeaderSize(uint8_t, uint8_t b1) {
  size_t size = 2;
  uint8_t len7 = b1 & 0x7F;
  if (len7 == 126) size += 2;
  if (len7 == 127) size += 8;
  if (b1 & 0x80) size += 4;
  return size;
}

size_t ParseFrameHeader(std::string_view bytes, TFrameHeader& header) {
  if (bytes.size() < 2) return 0;
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  size_t size = FrameHeaderSize(at(0), at(1));
  if (bytes.size() < size) return 0;
  header.fin = (at(0) & 0x80) != 0;
  header.opcode = at(0) & 0x0F;
  header.masked = (at(1) & 0x80) != 0;
  uint8_t len7 = at(1) & 0x7F;
  size_t pos = 2;
  if (len7 < 126) {
    header.length = len7;
  } else {
    size_t n = len7 == 126 ? 2 : 8;
    header.length = 0;
    for (size_t i = 0; i < n; ++i) header.length = (header.length << 8) | at(pos + i);
    pos += n;
  }
  for (int i = 0; i < 4; ++i) header.maskKey[i] = header.masked ? at(pos + i) : 0;
  return size;
}

void UnmaskPayload(char* data, size_t size, const uint8_t key[4], uint64_t offset) {
  // The key turned so that k[0] applies to data[0], then doubled into a machine word: the bulk
  // is XORed eight bytes at a time, which the compiler may widen further.
  uint8_t k[4];
  for (size_t j = 0; j < 4; ++j) k[j] = key[(offset + j) & 3];
  uint32_t k32;
  std::memcpy(&k32, k, 4);
  const uint64_t k64 = (static_cast<uint64_t>(k32) << 32) | k32;
  size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    uint64_t words[4];
    std::memcpy(words, data + i, 32);
    for (uint64_t& w : words) w ^= k64;
    std::memcpy(data + i, words, 32);
  }
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= k64;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ k[i & 3]);
}

bool IsGzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0x1F &&
         static_cast<uint8_t>(bytes[1]) == 0x8B;
}

namespace {

[[noreturn]] void BadUtf8(size_t pos) {
  throw std::runtime_error("Sequência UTF-8 inválida na posição " + std::to_string(pos));
}

bool AllAscii(const char* p, size_t words) {
  uint64_t any = 0;
  for (size_t k = 0; k < words; ++k) {
    uint64_t word;
    std::memcpy(&word, p + 8 * k, 8);
    any |= word;
  }
  return (any & 0x8080808080808080ull) == 0;
}

// How many of the 8 bytes at `p` lead before the first one outside ASCII (8 when none is).
size_t AsciiLead(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  const uint64_t high = word & 0x8080808080808080ull;
  if (high == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) return static_cast<size_t>(std::countr_zero(high)) / 8;
  return static_cast<size_t>(std::countl_zero(high)) / 8;
}

// Checks `bytes` from `i` on and returns how far it got. Unless `whole`, a sequence cut by the
// end is left for a later call (its start is returned); positions in messages count from the
// start of `bytes`.
size_t CheckUtf8From(std::string_view bytes, size_t i, bool whole) {
  const size_t n = bytes.size();
  while (i < n) {
    // ASCII, the bulk of any JSON text, is passed 32 bytes, then 8 bytes at a time; a word
    // with other bytes in it still passes its ASCII lead at once.
    while (i + 32 <= n && AllAscii(bytes.data() + i, 4)) i += 32;
    while (i + 8 <= n) {
      const size_t lead = AsciiLead(bytes.data() + i);
      i += lead;
      if (lead < 8) break;
    }
    if (i == n) break;
    uint8_t c = static_cast<uint8_t>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Latin letters with accents, the usual ones here, take two bytes and nothing more to check.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (static_cast<uint8_t>(bytes[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      BadUtf8(i);
    }
    if (i + len > n) {
      if (!whole) return i;
      BadUtf8(i);
    }
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = static_cast<uint8_t>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) BadUtf8(i);
      cp = (cp << 6) | (cc & 0x3F);
    }
    // overlong forms, UTF-16 surrogates and values past U+10FFFF
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      BadUtf8(i);
    i += len;
  }
  return n;
}

}  // namespace

void CheckUtf8(std::string_view bytes) { CheckUtf8From(bytes, 0, true); }

namespace {

// Bytes inflated per call; each piece is checked as UTF-8 (when asked) while still in the cache.
constexpr size_t kInflatePiece = 256 * 1024;

std::string Inflate(std::string_view bytes, uint64_t maxSize, bool checkUtf8, const TInflateGrowth& onGrow) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("Falha ao iniciar o zlib");
  struct Guard {
    z_stream* z;
    ~Guard() { inflateEnd(z); }
  } guard{&zs};
  auto tooBig = [maxSize] {
    return EMessageTooBig("Mensagem descompactada maior que o limite de " +
                          std::to_string(maxSize / (1024 * 1024)) + " MiB");
  };

  // Inflated straight into the result. The size the trailer declares sets the first buffer
  // when deflate could have produced it (at most 1032:1); one byte past the limit shows a
  // message that is too big.
  const uint64_t limit = maxSize + 1;
  uint64_t guess = std::max<uint64_t>(4096, 4 * static_cast<uint64_t>(bytes.size()));
  if (bytes.size() >= 18) {
    const auto* tail = reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - 4);
    const uint64_t declared = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<uint64_t>(tail[3]) << 24);
    if (declared <= 1032 * static_cast<uint64_t>(bytes.size())) guess = std::max(guess, declared + 1);
  }
  const auto first = static_cast<size_t>(std::min(guess, limit));
  if (onGrow) onGrow(first);
  std::string out(first, '\0');
  size_t used = 0, checked = 0;
  std::exception_ptr badText;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= limit) throw tooBig();
      const auto grown = static_cast<size_t>(std::min<uint64_t>(2 * out.size(), limit));
      if (onGrow) onGrow(grown);
      out.resize(grown);
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(std::min(out.size() - used, kInflatePiece));
    int rc = inflate(&zs, Z_NO_FLUSH);
    used = static_cast<size_t>(reinterpret_cast<char*>(zs.next_out) - out.data());
    if (used > maxSize) throw tooBig();
    if (checkUtf8 && !badText) {
      // A damaged stream or a message too big still counts first: the text is judged when
      // the stream has ended well.
      try {
        checked = CheckUtf8From(std::string_view(out.data(), used), checked, false);
      } catch (const std::runtime_error&) {
        badText = std::current_exception();
      }
    }
    if (rc == Z_STREAM_END) {
      // gzip allows members one after another; anything else after the end is ignored
      if (zs.avail_in >= 2 && IsGzip(std::string_view(reinterpret_cast<char*>(zs.next_in), 2))) {
        inflateReset(&zs);
        continue;
      }
      if (badText) std::rethrow_exception(badText);
      if (checkUtf8) CheckUtf8From(std::string_view(out.data(), used), checked, true);
      out.resize(used);
      return out;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0)
      throw std::runtime_error("Dados gzip incompletos");
    if (rc == Z_BUF_ERROR) continue;
    throw std::runtime_error(std::string("Dados gzip inválidos: ") +
                             (zs.msg ? zs.msg : std::to_string(rc)));
  }
}

}  // namespace

std::string InflateGzip(std::string_view bytes, uint64_t maxSize, const TInflateGrowth& onGrow) {
  return Inflate(bytes, maxSize, false, onGrow);
}

std::string DecodeUtf8(std::string bytes) {
  CheckUtf8(bytes);
  return bytes;
}

std::string ConvertPayload(uint8_t messageOpcode, std::string bytes, uint64_t maxSize,
                           const TInflateGrowth& onGrow) {
  if (messageOpcode == wsopcode::kBinary && IsGzip(bytes))
    return Inflate(bytes, maxSize, true, onGrow);
  return DecodeUtf8(std::move(bytes));
}

std::string EncodeFrame(uint8_t opcode, std::string_view payload) {
  std::string frame;
  uint64_t n = payload.size();
  frame.reserve(n + 10);
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (n <= 125) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  frame.append(payload);
  return frame;
}

std::string EncodeCloseFrame(uint16_t code) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  return EncodeFrame(wsopcode::kClose, payload);
}

std::vector<std::string> ParseAllowedOrigins(const std::string& list) {
  std::vector<std::string> origins;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string origin = OriginForm(std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!origin.empty()) origins.push_back(std::move(origin));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return origins;
}

bool OriginAllowed(const std::vector<std::string>& allowed, const std::string& origin) {
  // Browsers always send an Origin; a client without one is not a web page, and a program that
  // can open sockets could send any Origin anyway.
  if (allowed.empty() || origin.empty()) return true;
  std::string form = OriginForm(origin);
  for (const auto& a : allowed)
    if (EqualsIgnoringCase(a, form)) return true;
  return false;
}

std::string BuildForbiddenResponse() {
  return "HTTP/1.1 403 Forbidden\r\n"
         "Content-Length: 0\r\n"
         "Connection: close\r\n"
         "\r\n";
}
