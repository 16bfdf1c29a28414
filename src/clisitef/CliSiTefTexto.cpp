/*
 * Converts amounts between the operator's free-form text, a double, and the comma-decimal text the
 * library takes, and turns the library's line-break markers into CRLF. Reading strips blanks,
 * rejects stray characters, picks the decimal separator and rebuilds a plain C-locale number for
 * std::stod. The Currency overload of the formatter works on whole cents.
 */
#include "clisitef/CliSiTefTexto.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace clisitef {

namespace {

bool Digito(char c) { return c >= '0' && c <= '9'; }

bool Separador(char c) { return c == '.' || c == ','; }

}  // namespace

double LerValorMonetario(std::string_view texto) {
  while (!texto.empty() && static_cast<unsigned char>(texto.front()) <= ' ') texto.remove_prefix(1);
  while (!texto.empty() && static_cast<unsigned char>(texto.back()) <= ' ') texto.remove_suffix(1);

  bool negativo = false;
  if (!texto.empty() && (texto.front() == '+' || texto.front() == '-')) {
    negativo = texto.front() == '-';
    texto.remove_prefix(1);
  }
  bool temDigito = false;
  for (char c : texto) {
    if (Digito(c)) temDigito = true;
    else if (!Separador(c)) return 0;
  }
  if (!temDigito) return 0;

  // The decimal separator, if any: the last separator, when one or two digits end the text
  // after it.
  size_t decimal = std::string_view::npos;
  // Example: for "1.234,50" the last separator is at index 5 and two digits follow it, so it is
  // the decimal point. For "1.234" three digits follow, so both separators count as thousands and
  // the value is 1234.
  size_t ultimo = texto.find_last_of(".,");
  if (ultimo != std::string_view::npos) {
    size_t casas = texto.size() - ultimo - 1;
    if (casas >= 1 && casas <= 2) decimal = ultimo;
  }

  std::string numero;
  for (size_t i = 0; i < texto.size(); ++i) {
    if (i == decimal) numero += '.';
    else if (Digito(texto[i])) numero += texto[i];
  }
  if (numero.empty() || numero == ".") return 0;
  // A decimal point written by us, so the C locale's reading is the right one.
  double valor = 0;
  try {
    // A digit string too large for a double makes stod throw out_of_range, and that text reads as
    // 0.
    valor = std::stod(numero);
  } catch (const std::exception&) {
    return 0;
  }
  if (!std::isfinite(valor)) return 0;
  return negativo ? -valor : valor;
}

std::string FormatarValorCliSiTef(Currency valor) {
  int64_t centavos = valor.ToCents();
  const bool negativo = centavos < 0;
  // Negates in unsigned arithmetic, so even the most negative int64 gets its magnitude, 2^63,
  // without signed overflow.
  uint64_t absoluto = negativo ? 0 - static_cast<uint64_t>(centavos) : static_cast<uint64_t>(centavos);
  std::string inteiro = std::to_string(absoluto / 100);
  // Example: -30 cents gives absoluto 30, inteiro "0" and resto 30, so the text is "-0,30".
  unsigned resto = static_cast<unsigned>(absoluto % 100);
  std::string out = negativo ? "-" : "";
  out += inteiro;
  out += ',';
  out += static_cast<char>('0' + resto / 10);
  out += static_cast<char>('0' + resto % 10);
  return out;
}

std::string FormatarValorCliSiTef(double valor) {
  // Amounts beyond what the fixed-point type holds cannot be typed by an operator anyway.
  constexpr double kLimite = 9.0e14;
  // NaN, infinities and magnitudes above the limit become 0, so they format as "0,00".
  if (!std::isfinite(valor) || std::fabs(valor) > kLimite) valor = 0;
  return FormatarValorCliSiTef(Currency::FromDouble(valor));
}

std::string FormatarMensagem(std::string_view texto) {
  // The "/n" pass runs on the output of the "@" pass and matches only two adjacent characters, so
  // "A/nB" gives "A\r\nB" and a "/" at the end is kept.
  std::string passo1;
  for (char c : texto) {
    if (c == '@') passo1 += "\r\n";
    else passo1 += c;
  }
  std::string out;
  for (size_t i = 0; i < passo1.size(); ++i) {
    if (passo1[i] == '/' && i + 1 < passo1.size() && passo1[i + 1] == 'n') {
      out += "\r\n";
      ++i;
    } else {
      out += passo1[i];
    }
  }
  return out;
}

}  // namespace clisitef
