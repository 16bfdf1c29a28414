/*
 * Reads client texts by hand in the comma-decimal form and shortens them for echoing; character
 * counts step over UTF-8 continuation bytes, so a cut never splits a character.
 */
#include "tef/RequestText.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace {

// Bytes of the first `chars` characters of UTF-8 `text`.
size_t PrefixBytes(const std::string& text, size_t chars) {
  // Each step takes a lead byte and then the continuation bytes (10xxxxxx) after it: for "aé" (61
  // C3 A9), one character is 1 byte and two are 3.
  size_t end = 0;
  for (size_t n = 0; end < text.size() && n < chars; ++n) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return end;
}

constexpr char kEllipsis[] = "\u2026";

}  // namespace

std::string EchoText(const std::string& text) {
  const size_t end = PrefixBytes(text, kMaxEchoedChars);
  return end == text.size() ? text : text.substr(0, end) + kEllipsis;
}

std::string MaskSecret(const std::string& secret, size_t visibleChars) {
  if (secret.empty()) return secret;
  // The ellipsis is added even when the whole secret fits within visibleChars.
  return secret.substr(0, PrefixBytes(secret, visibleChars)) + kEllipsis;
}

std::string TrimBlanks(const std::string& text) {
  std::string trimmed = text;
  TrimBlanksInPlace(trimmed);
  return trimmed;
}

void TrimBlanksInPlace(std::string& text) {
  size_t e = text.size();
  while (e > 0 && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  text.resize(e);
  size_t b = 0;
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  text.erase(0, b);
}

int StrToInt(const std::string& text) {
  if (const std::optional<int> value = TryStrToInt(text)) return *value;
  throw std::invalid_argument("'" + EchoText(text) + "' is not a valid integer value");
}

std::optional<int> TryStrToInt(const std::string& text) {
  const std::string t = TrimBlanks(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  long long value = 0;
  const size_t firstDigit = i;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    value = value * 10 + (t[i] - '0');
    // Breaking once past INT_MAX + 1 keeps the long long from overflowing, and the loop then stops
    // on a digit short of the end, which the check below refuses. INT_MAX + 1 itself is let
    // through for "-2147483648".
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (i == firstDigit || i != t.size() || (negative ? -value < INT_MIN : value > INT_MAX)) return std::nullopt;
  return static_cast<int>(negative ? -value : value);
}

Currency StrToCurrency(const std::string& text) {
  const std::string t = TrimBlanks(text);
  const auto refuse = [&] {
    return std::invalid_argument("'" + EchoText(text) + "' is not a valid floating point value");
  };
  // Rewritten into the C locale's form for strtod, after checking the regional form by hand.
  std::string c;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) c += t[i++];
  size_t digits = 0;
  // digits counts both sides of the comma, so ",5" and "5," pass and "," alone is refused; a "."
  // stays unread and the text is refused below.
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) c += t[i];
  if (i < t.size() && t[i] == ',') {
    c += '.';
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) c += t[i];
  }
  if (digits == 0) throw refuse();
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    c += 'e';
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) c += t[i++];
    const size_t first = i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) c += t[i];
    if (i == first) throw refuse();
  }
  if (i != t.size()) throw refuse();
  // "-1,5e2" is rewritten as "-1.5e2" and read as -150.
  const double value = std::strtod(c.c_str(), nullptr);
  // Beyond what the fixed-point amount holds.
  if (!std::isfinite(value) || std::fabs(value) > 9.0e14) throw refuse();
  return Currency::FromDouble(value);
}
