#pragma once
// Values of client messages read from their member texts, the way the regional (pt-BR) number
// format of the machine reads them.
//
//   TrimBlanks("  12 ")        -> "12"
//   StrToInt(" 42")            -> 42        ("'x' is not a valid integer value" otherwise)
//   StrToCurrency("1234,5")    -> 1234.5    ("," is the decimal separator, "." is refused)
#include <cstddef>
#include <optional>
#include <string>

#include "platform/Currency.h"

// Client text repeated in a reply or a log line, cut to kMaxEchoedChars characters (UTF-8 kept
// whole) with "…" where it was cut, so that a huge value is not written back in full.
inline constexpr size_t kMaxEchoedChars = 80;
std::string EchoText(const std::string& text);

// A credential as a log may show it: its first `visibleChars` characters and "…" (empty stays
// empty). Enough to tell two apart, not enough to use one.
std::string MaskSecret(const std::string& secret, size_t visibleChars);

// Without the control characters and blanks (code <= 32) at both ends.
std::string TrimBlanks(const std::string& text);
void TrimBlanksInPlace(std::string& text);

// Decimal integer with an optional sign, surrounding blanks allowed; std::invalid_argument
// "'<text>' is not a valid integer value" otherwise (also beyond 32 bits).
int StrToInt(const std::string& text);
// The same reading without the exception: nullopt where StrToInt throws.
std::optional<int> TryStrToInt(const std::string& text);

// Decimal amount: optional sign, digits, optional "," and digits, optional exponent; surrounding
// blanks allowed. Rounded half away from zero to four decimals. std::invalid_argument
// "'<text>' is not a valid floating point value" otherwise.
Currency StrToCurrency(const std::string& text);
