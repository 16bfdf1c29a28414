#pragma once
// Text helpers of the CliSiTef dialogue: amounts typed by the operator, amounts sent to the
// library, and the library's message markup.
//   LerValorMonetario("1.234,50")   -> 1234.5
//   FormatarValorCliSiTef(1234.5)   -> "1234,50"
//   FormatarMensagem("A@B")         -> "A\r\nB"
#include <string>
#include <string_view>

#include "platform/Currency.h"

namespace clisitef {

// An amount as the operator typed it. The last "." or "," followed by one or two digits that end
// the text is the decimal separator; every other "." or "," is a thousands separator. So
// "12.50", "12,50", "7.5" and "1.234,50" all read as expected. Blanks and control characters
// around the text are ignored; a leading sign is allowed; anything else that is not a digit
// makes the text unreadable, and unreadable text is 0.
double LerValorMonetario(std::string_view texto);

// Two decimals, "," as separator, no thousands separator, rounded half away from zero:
// 1234.5 -> "1234,50", -0.3 -> "-0,30".
std::string FormatarValorCliSiTef(double valor);
std::string FormatarValorCliSiTef(Currency valor);

// "@" and "/n" in a library message stand for line breaks.
std::string FormatarMensagem(std::string_view texto);

}  // namespace clisitef
