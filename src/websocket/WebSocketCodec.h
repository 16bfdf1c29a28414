#pragma once
// Byte-level WebSocket pieces with no I/O: the opening handshake, frame headers, unmasking,
// payload conversion and the text frame writer.
//
//   std::string accept = GenerateSecWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ==");
//   std::string reply = BuildHandshakeResponse(accept);
//   TFrameHeader h;
//   size_t used = ParseFrameHeader(bytes, h);        // 0: more header bytes are needed
//   std::string frame = EncodeTextFrame("{\"type\":\"pong\"}");
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Largest message accepted from a client, declared or after inflation.
inline constexpr uint64_t kMaxMessageSize = 64ull * 1024 * 1024;

namespace wsopcode {
inline constexpr uint8_t kContinuation = 0;
inline constexpr uint8_t kText = 1;
inline constexpr uint8_t kBinary = 2;
inline constexpr uint8_t kClose = 8;
inline constexpr uint8_t kPing = 9;
inline constexpr uint8_t kPong = 10;
}  // namespace wsopcode

// A message over kMaxMessageSize; the connection answers it with close code 1009.
class EMessageTooBig : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string GenerateSecWebSocketAccept(const std::string& secWebSocketKey);

// Collects the key while the request's header lines go by: the last line that begins with
// "Sec-WebSocket-Key:" (exact case) wins; the key is the rest of that line, trimmed. The
// "Origin:" header (any case) is collected the same way.
class THandshakeRequest {
 public:
  // `line` without its LF; a CR before the LF is dropped here. False on the empty line that
  // ends the request.
  bool AddLine(std::string line);
  const std::string& Key() const { return key_; }
  // Empty when the request has no Origin header.
  const std::string& Origin() const { return origin_; }

 private:
  std::string key_;
  std::string origin_;
};

std::string BuildHandshakeResponse(const std::string& acceptValue);

// The Origins of "security/allowed_origins": comma-separated, blanks and a trailing '/' dropped,
// empty entries skipped. An empty result means every Origin is allowed.
std::vector<std::string> ParseAllowedOrigins(const std::string& list);
// True when `allowed` is empty, when `origin` is absent (not a browser), or when it is listed
// (compared without regard to ASCII case).
bool OriginAllowed(const std::vector<std::string>& allowed, const std::string& origin);
// The answer to an opening handshake from an Origin that is not allowed.
std::string BuildForbiddenResponse();

struct TFrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint64_t length = 0;
  uint8_t maskKey[4] = {0, 0, 0, 0};
};

// Header size the first two bytes announce: 2 + extended length (0, 2 or 8) + key (0 or 4).
size_t FrameHeaderSize(uint8_t b0, uint8_t b1);
// Parses a header at the start of `bytes`; returns its size, or 0 when `bytes` is shorter.
size_t ParseFrameHeader(std::string_view bytes, TFrameHeader& header);
// XORs byte i with key[(offset + i) mod 4]; `offset` lets a payload be unmasked in pieces.
void UnmaskPayload(char* data, size_t size, const uint8_t key[4], uint64_t offset = 0);

bool IsGzip(std::string_view bytes);
// Called before inflated output takes more memory: `bytes` is the size of the whole output
// buffer about to be held. It may throw to stop the inflation (a shared budget that is spent).
using TInflateGrowth = std::function<void(uint64_t bytes)>;
// Inflates a gzip stream (members one after another are joined). Throws EMessageTooBig as
// soon as the output would pass `maxSize`, std::runtime_error for damaged data.
std::string InflateGzip(std::string_view bytes, uint64_t maxSize = kMaxMessageSize,
                        const TInflateGrowth& onGrow = {});
// Throws std::runtime_error unless `bytes` is well-formed UTF-8.
void CheckUtf8(std::string_view bytes);
// Checks `bytes` in place and hands them back (moved in, moved out: no copy).
std::string DecodeUtf8(std::string bytes);
// Text of a whole message: binary payloads may be gzip; everything else is UTF-8. A text
// payload moved in is the text moved out.
std::string ConvertPayload(uint8_t messageOpcode, std::string bytes,
                           uint64_t maxSize = kMaxMessageSize, const TInflateGrowth& onGrow = {});

// One unmasked frame with FIN set and the shortest of the 2/4/10-byte headers.
std::string EncodeFrame(uint8_t opcode, std::string_view payload);
inline std::string EncodeTextFrame(std::string_view utf8) {
  return EncodeFrame(wsopcode::kText, utf8);
}
// Close frame with a status code (RFC 6455 section 7.4), e.g. 1009 for a message too big.
std::string EncodeCloseFrame(uint16_t code);
