#include "printing/Base64.h"

#include <stdexcept>

namespace {

int SextetOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string DecodeBase64(const std::string& text) {
  size_t end = text.size();
  size_t padding = 0;
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  if (padding > 0 && text.size() % 4 != 0) throw std::runtime_error("Base64 inválido: preenchimento incorreto.");
  if (end % 4 == 1) throw std::runtime_error("Base64 inválido: tamanho incorreto.");

  std::string out;
  out.reserve(end / 4 * 3 + 2);
  unsigned int buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const int v = SextetOf(static_cast<unsigned char>(text[i]));
    if (v < 0) throw std::runtime_error("Base64 inválido: caractere não permitido na posição " + std::to_string(i + 1) + ".");
    buffer = (buffer << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string RemoveLineBreaksAndBlanks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}
