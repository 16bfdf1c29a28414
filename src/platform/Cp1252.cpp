/*
 * Converts between Windows-1252 bytes and UTF-8. Bytes 0x80-0x9F map to code points through kHigh
 * and every other byte maps to itself; the reverse decodes each UTF-8 sequence and searches the
 * same table, so both directions share one mapping.
 */
#include "platform/Cp1252.h"

#include <cstdint>

namespace {

// 0x80-0x9F; 0 marks the five bytes that CP1252 leaves undefined (mapped to the C1 control).
constexpr char16_t kHigh[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

uint32_t ByteToCodePoint(unsigned char b) {
  if (b >= 0x80 && b < 0xA0 && kHigh[b - 0x80] != 0) return kHigh[b - 0x80];
  return b;
}

// Code points reaching here fit in 16 bits (kHigh entries or a single byte), so at most three
// UTF-8 bytes are written.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char CodePointToByte(uint32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (int i = 0; i < 32; ++i) {
    // Linear search over the 32 entries; a zero entry matches its own C1 code point, so undefined
    // bytes survive a round trip.
    if (kHigh[i] == cp || (kHigh[i] == 0 && cp == 0x80u + i)) return static_cast<char>(0x80 + i);
  }
  return '?';
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (unsigned char b : ansi) AppendUtf8(out, ByteToCodePoint(b));
  return out;
}

AnsiString Utf8ToCp1252(std::string_view s) {
  AnsiString out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 110xxxxx two, 1110xxxx three, 11110xxx four; a continuation
    // byte or any other lead gives 0.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      // Only the lead byte is copied and decoding resumes at the next byte, e.g. 0xC3 followed by
      // 'A' yields 0xC3 then 'A'.
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Four-byte sequences decode above 0xFFFF and so become '?'.
    out += CodePointToByte(cp);
    i += len;
  }
  return out;
}
