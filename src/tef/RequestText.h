#pragma once
// Values of client messages read from their member texts, the way the regional (pt-BR) number
// format of the machine reads them.
//
//   TrimBlanks("  12 ")        -> "12"
//   StrToInt(" 42")            -> 42        ("'x' is not a valid integer value" otherwise)
//   StrToCurrency("1234,5")    -> 1234.5    ("," is the decimal separator, "." is refused)
#include <optional>
#include <string>

#include "platform/Currency.h"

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
