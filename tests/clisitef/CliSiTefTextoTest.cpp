/*
 * Checks the text helpers on the way to and from the payment library. It covers reading typed
 * money amounts in either decimal convention, writing amounts with two decimals and a comma, and
 * turning "@" and "/n" into CRLF line breaks.
 */
#include "clisitef/CliSiTefTexto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using clisitef::FormatarMensagem;
using clisitef::FormatarValorCliSiTef;
using clisitef::LerValorMonetario;

// "1,234.50" and "1.234,50" both read as 1234.5. "1.234" reads as 1234 while "12.50" reads as
// 12.5. A currency sign, an exponent or no digits gives 0, and outer spaces and a trailing CRLF
// are ignored.
TEST(LerValorMonetarioTest, Cases) {
  struct Caso {
    std::string texto;
    double valor;
  } casos[] = {
      {"12.50", 12.5},         {"12,50", 12.5},
      {"7.5", 7.5},            {"1.234,50", 1234.5},
      {"1,234.50", 1234.5},    {"1.234.567,89", 1234567.89},
      {"1.234", 1234},         {" 3 ", 3},
      {"-2,5", -2.5},          {",5", 0.5},
      {"10", 10},              {"abc", 0},
      {"", 0},                 {",", 0},
      {"R$ 5,00", 0},          {"1e3", 0},
      {"12,50\r\n", 12.5},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_DOUBLE_EQ(LerValorMonetario(c.texto), c.valor);
  }
}

// Rounds to the nearest cent (0.005 gives "0,01") and writes no thousands separator. The Currency
// overload gives the same text from whole cents.
TEST(FormatarValorCliSiTefTest, TwoDecimalsWithComma) {
  struct Caso {
    double valor;
    std::string texto;
  } casos[] = {
      {1234.5, "1234,50"}, {0, "0,00"}, {-0.3, "-0,30"}, {0.005, "0,01"}, {7.5, "7,50"}, {1e6, "1000000,00"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(FormatarValorCliSiTef(c.valor), c.texto);
  }
  EXPECT_EQ(FormatarValorCliSiTef(Currency::FromCents(1050)), "10,50");
}

TEST(FormatarMensagemTest, AtSignAndSlashNBreakLines) {
  EXPECT_EQ(FormatarMensagem("A@B/nC"), "A\r\nB\r\nC");
  // A "/" not followed by "n" stays as it is.
  EXPECT_EQ(FormatarMensagem("sem quebra /"), "sem quebra /");
}

}  // namespace
