/*
 * Converts one TEF field between its stored CP1252 text and typed values. Getters parse leniently
 * and return 0 on bad text; setters write fixed-width layouts and store empty text for 0. Dates
 * and times first pass through DigitsOnly and Campo, so separators are skipped, and Monta rejects
 * impossible dates. AsTimeStamp takes its year from a process-wide clock that SetClock can
 * replace.
 */
#include "tefcomponent/ZuCliSiTefInformacao.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace tefvalue {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Accumulates in 64 bits and stops as soon as the magnitude passes 2147483648, so long digit runs
// cannot overflow. That bound still lets "-2147483648" through, while "2147483648" fails the range
// check after the sign. A lone sign or empty text gives false.
bool ParseInt32(std::string_view s, int32_t& out) {
  bool negativo = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negativo = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return false;
  }
  if (negativo) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(v);
  return true;
}

std::string DigitsOnly(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

}  // namespace tefvalue

namespace {

// Created on first use; SetClock and CurrentTime share this one instance.
TZuCliSiTefInformacao::Clock& ClockSlot() {
  static TZuCliSiTefInformacao::Clock clock;
  return clock;
}

// Field of the digit string at a 1-based position; -1 when empty or cut short to nothing.
int Campo(const std::string& digitos, size_t posicao, size_t tamanho) {
  // posicao is 1-based, so a position past the end gives -1, and so does 0, which wraps. A field
  // cut short keeps what is left: in "251224" the year field reads "24", giving year 24.
  if (posicao - 1 >= digitos.size()) return -1;
  std::string parte = digitos.substr(posicao - 1, tamanho);
  int32_t v = 0;
  if (!tefvalue::ParseInt32(parte, v)) return -1;
  return v;
}

// Returns 0 when either part is invalid, for example month 13 or hour 25; the getters then read as
// no value.
TDateTime Monta(int ano, int mes, int dia, int hora, int minuto, int segundo) {
  TDateTime data = 0, tempo = 0;
  if (!TryEncodeDate(ano, mes, dia, data)) return 0;
  if (!TryEncodeTime(hora, minuto, segundo, 0, tempo)) return 0;
  return data + tempo;
}

std::string Dois(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string Quatro(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

// Hundredths as text: at least three digits after any sign, so that the text still reads back.
std::string Centesimos(int64_t centavos) {
  std::string digitos = std::to_string(centavos < 0 ? -centavos : centavos);
  // Pads the magnitude before restoring the sign: 7 gives "007", -5 gives "-005", 1234 stays
  // "1234".
  if (digitos.size() < 3) digitos.insert(0, 3 - digitos.size(), '0');
  return centavos < 0 ? "-" + digitos : digitos;
}

}  // namespace

void TZuCliSiTefInformacao::SetClock(Clock clock) { ClockSlot() = std::move(clock); }

TDateTime TZuCliSiTefInformacao::CurrentTime() {
  const Clock& clock = ClockSlot();
  return clock ? clock() : Now();
}

std::string TZuCliSiTefInformacao::AsUtf8() const { return Cp1252ToUtf8(fValor); }

void TZuCliSiTefInformacao::SetAsUtf8(std::string_view utf8) { fValor = Utf8ToCp1252(utf8); }

int32_t TZuCliSiTefInformacao::AsInteger() const {
  int32_t v = 0;
  // The text is trimmed first, so " 42 " reads 42, while "4a" or a value beyond 32 bits reads 0.
  return tefvalue::ParseInt32(tefvalue::Trim(fValor), v) ? v : 0;
}

void TZuCliSiTefInformacao::SetAsInteger(int32_t valor) {
  fValor = valor == 0 ? std::string() : std::to_string(valor);
}

Currency TZuCliSiTefInformacao::AsCurrency() const {
  std::string semSeparador;
  // Every ',' and '.' is dropped wherever it stands. So "12,34" and "1234" both read as 1234
  // hundredths, and "12,5" reads as 125, i.e. 1.25. An inner blank makes the parse fail and gives
  // 0.
  for (char c : tefvalue::Trim(fValor))
    if (c != ',' && c != '.') semSeparador += c;
  int32_t centavos = 0;
  if (!tefvalue::ParseInt32(semSeparador, centavos)) return Currency{};
  return Currency::FromCents(centavos);
}

void TZuCliSiTefInformacao::SetAsCurrency(Currency valor) {
  fValor = valor.raw == 0 ? std::string() : Centesimos(valor.ToCents());
}

// The integer division drops any part of raw below 100 before the floating division.
double TZuCliSiTefInformacao::AsFloat() const { return static_cast<double>(AsCurrency().raw / 100) / 100.0; }

void TZuCliSiTefInformacao::SetAsFloat(double valor) {
  if (valor == 0) {
    fValor.clear();
    return;
  }
  // Only an exact 0 stores empty text; 0.004 rounds to 0 hundredths and stores "000".
  fValor = Centesimos(std::llround(valor * 100));
}

TDateTime TZuCliSiTefInformacao::AsDate() const {
  std::string d = tefvalue::DigitsOnly(fValor);
  int dia = Campo(d, 1, 2), mes = Campo(d, 3, 2), ano = Campo(d, 5, 4);
  if (dia < 0 || mes < 0 || ano < 0) return 0;
  return Monta(ano, mes, dia, 0, 0, 0);
}

void TZuCliSiTefInformacao::SetAsDate(TDateTime valor) {
  if (valor == 0) {
    fValor.clear();
    return;
  }
  DateTimeParts p = DecodeDateTime(valor);
  fValor = Dois(p.day) + Dois(p.month) + Quatro(p.year);
}

TDateTime TZuCliSiTefInformacao::AsTime() const {
  std::string d = tefvalue::DigitsOnly(fValor);
  int hora = Campo(d, 1, 2), minuto = Campo(d, 3, 2), segundo = Campo(d, 5, 2);
  if (hora < 0 || minuto < 0 || segundo < 0) return 0;
  TDateTime t = 0;
  return TryEncodeTime(hora, minuto, segundo, 0, t) ? t : 0;
}

void TZuCliSiTefInformacao::SetAsTime(TDateTime valor) {
  if (valor == 0) {
    fValor.clear();
    return;
  }
  DateTimeParts p = DecodeDateTime(valor);
  fValor = Dois(p.hour) + Dois(p.minute) + Dois(p.second);
}

TDateTime TZuCliSiTefInformacao::AsTimeStamp() const {
  std::string d = tefvalue::DigitsOnly(fValor);
  int dia = Campo(d, 1, 2), mes = Campo(d, 3, 2);
  int hora = Campo(d, 5, 2), minuto = Campo(d, 7, 2), segundo = Campo(d, 9, 2);
  if (dia < 0 || mes < 0 || hora < 0 || minuto < 0 || segundo < 0) return 0;
  // The text has no year, so "2512103000" reads as 25 December 10:30:00 of the clock's year. A 29
  // February read in a non-leap year fails in Monta and gives 0.
  return Monta(YearOf(CurrentTime()), mes, dia, hora, minuto, segundo);
}

void TZuCliSiTefInformacao::SetAsTimeStamp(TDateTime valor) {
  if (valor == 0) {
    fValor.clear();
    return;
  }
  DateTimeParts p = DecodeDateTime(valor);
  // The year is not written, so reading the text back takes the clock's year instead.
  fValor = Dois(p.day) + Dois(p.month) + Dois(p.hour) + Dois(p.minute) + Dois(p.second);
}

TDateTime TZuCliSiTefInformacao::AsTimeStampSQL() const {
  std::string d = tefvalue::DigitsOnly(fValor);
  int ano = Campo(d, 1, 4), mes = Campo(d, 5, 2), dia = Campo(d, 7, 2);
  int hora = Campo(d, 9, 2), minuto = Campo(d, 11, 2), segundo = Campo(d, 13, 2);
  if (ano < 0 || mes < 0 || dia < 0 || hora < 0 || minuto < 0 || segundo < 0) return 0;
  return Monta(ano, mes, dia, hora, minuto, segundo);
}

void TZuCliSiTefInformacao::SetAsTimeStampSQL(TDateTime valor) {
  if (valor == 0) {
    fValor.clear();
    return;
  }
  DateTimeParts p = DecodeDateTime(valor);
  fValor = Quatro(p.year) + Dois(p.month) + Dois(p.day) + Dois(p.hour) + Dois(p.minute) +
           Dois(p.second);
}
