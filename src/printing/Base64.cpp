#include "printing/Base64.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

// Sextet of each byte; 64 marks a byte outside the alphabet.
struct SextetTable {
  uint8_t value[256];
  constexpr SextetTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = 64;
    for (int c = 'A'; c <= 'Z'; ++c) value[c] = static_cast<uint8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0' + 52);
    value[static_cast<int>('+')] = 62;
    value[static_cast<int>('/')] = 63;
  }
};
constexpr SextetTable kSextets;

[[noreturn]] void BadCharacter(const std::string& text, size_t from) {
  size_t i = from;
  while (kSextets.value[static_cast<unsigned char>(text[i])] < 64) ++i;
  throw std::runtime_error("Base64 inválido: caractere não permitido na posição " + std::to_string(i + 1) + ".");
}

}  // namespace

namespace {

// Where the characters end once the padding is cut; throws for padding or a length that cannot
// come from whole bytes.
size_t DataEnd(const std::string& text) {
  size_t end = text.size();
  size_t padding = 0;
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  if (padding > 0 && text.size() % 4 != 0) throw std::runtime_error("Base64 inválido: preenchimento incorreto.");
  if (end % 4 == 1) throw std::runtime_error("Base64 inválido: tamanho incorreto.");
  return end;
}

// Whole groups of four characters make three bytes; the last 2 or 3 characters make 1 or 2.
size_t DecodedSize(size_t end) { return end / 4 * 3 + (end % 4 == 0 ? 0 : end % 4 - 1); }

// Decodes text[0, end) into `o`, which may be the text's own buffer: a group is read whole
// before its bytes are written, and the bytes written never catch up with the characters.
void DecodeTo(const std::string& text, size_t end, char* o) {
  const size_t groups = end / 4;
  const size_t rest = end % 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t g = 0; g < groups; ++g, in += 4, o += 3) {
    const uint32_t a = kSextets.value[in[0]], b = kSextets.value[in[1]], c = kSextets.value[in[2]],
                   d = kSextets.value[in[3]];
    if ((a | b | c | d) & 64) BadCharacter(text, g * 4);
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  if (rest > 0) {
    uint32_t v = 0;
    for (size_t k = 0; k < rest; ++k) {
      const uint32_t x = kSextets.value[in[k]];
      if (x & 64) BadCharacter(text, groups * 4);
      v = (v << 6) | x;
    }
    // 2 characters carry 12 bits (one byte and 4 spare), 3 carry 18 (two bytes and 2 spare)
    v >>= rest == 2 ? 4 : 2;
    if (rest == 3) *o++ = static_cast<char>(v >> 8);
    *o = static_cast<char>(v);
  }
}

}  // namespace

std::string DecodeBase64(const std::string& text) {
  const size_t end = DataEnd(text);
  std::string out(DecodedSize(end), '\0');
  DecodeTo(text, end, out.data());
  return out;
}

void DecodeBase64InPlace(std::string& text) {
  const size_t end = DataEnd(text);
  DecodeTo(text, end, text.data());
  text.resize(DecodedSize(end));
}

std::string RemoveLineBreaksAndBlanks(const std::string& text) {
  std::string out = text;
  RemoveLineBreaksAndBlanksInPlace(out);
  return out;
}

void RemoveLineBreaksAndBlanksInPlace(std::string& text) {
  // Most documents come without any: words holding no byte up to ' ' are passed at once.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (((w - kOnes * 0x21) & ~w & kHigh) != 0) break;
  }
  text.erase(std::remove_if(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                            [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }),
             text.end());
}
