/*
 * Builds the client side of test data by hand: ClientFrame lays out one WebSocket frame, and Gzip
 * wraps bytes in a single gzip member.
 */
#pragma once
// Client-side frames built by hand, independently of the codec under test.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <zlib.h>

inline std::string ClientFrame(uint8_t opcode, const std::string& payload, bool fin = true,
                               const std::string& maskKey = "\x11\x22\x33\x44") {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // An empty key gives an unmasked frame with no key bytes.
  uint8_t maskBit = maskKey.empty() ? 0 : 0x80;
  uint64_t n = payload.size();
  // The length takes 7 bits below 126, 126 plus two big-endian bytes below 65536, and otherwise
  // 127 plus eight big-endian bytes.
  if (n < 126) {
    f.push_back(static_cast<char>(maskBit | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  f += maskKey;
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(maskKey.empty() ? payload[i] : static_cast<char>(payload[i] ^ maskKey[i % 4]));
  return f;
}

inline std::string Gzip(const std::string& data) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib write a gzip wrapper rather than a zlib one.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound plus some slack lets a single Z_FINISH call end the stream; any other result
  // throws below.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}
