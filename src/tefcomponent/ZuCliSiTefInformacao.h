#pragma once
// One TEF field value, kept as the exact CP1252 text of its key-value line, with typed views.
// Reading never fails: text that does not convert reads as 0.
//   TZuCliSiTefInformacao i;
//   i.SetAsFloat(12.34);          // AsString() == "1234"
//   i.SetAsString("25122024");    // AsDate() == 25/12/2024
// Layouts: dates "DDMMYYYY", times "HHNNSS", amounts in hundredths without a separator.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Cp1252.h"
#include "platform/Currency.h"
#include "platform/DateTime.h"

class TZuCliSiTefInformacao {
 public:
  // Source of "now" for AsTimeStamp, which has no year of its own. Empty = the local clock.
  using Clock = std::function<TDateTime()>;
  static void SetClock(Clock clock);
  static TDateTime CurrentTime();

  // The stored CP1252 bytes, untouched (blanks included).
  const AnsiString& AsString() const { return fValor; }
  void SetAsString(AnsiString valor) { fValor = std::move(valor); }

  // The stored text as UTF-8, and storing UTF-8 text as CP1252.
  std::string AsUtf8() const;
  void SetAsUtf8(std::string_view utf8);

  int32_t AsInteger() const;
  void SetAsInteger(int32_t valor);  // 0 stores empty text

  // Digits taken as hundredths wherever "," or "." stood; 0 on overflow of 32 bits.
  double AsFloat() const;
  // Hundredths rounded half away from zero, at least three digits ("007"); 0 stores empty text.
  void SetAsFloat(double valor);

  // The AsFloat rules, without passing through a double.
  Currency AsCurrency() const;
  void SetAsCurrency(Currency valor);

  TDateTime AsDate() const;  // DDMMYYYY
  void SetAsDate(TDateTime valor);
  TDateTime AsTime() const;  // HHNNSS
  void SetAsTime(TDateTime valor);
  TDateTime AsTimeStamp() const;  // DDMMHHNNSS, year of the clock at the moment of reading
  void SetAsTimeStamp(TDateTime valor);
  TDateTime AsTimeStampSQL() const;  // YYYYMMDDHHNNSS
  void SetAsTimeStampSQL(TDateTime valor);

  // Free label, never used by the component itself.
  const std::string& Nome() const { return fNome; }
  void SetNome(std::string nome) { fNome = std::move(nome); }

 private:
  AnsiString fValor;
  std::string fNome;
};

// Helpers shared by the TEF records.
namespace tefvalue {
// Strips the blanks and control characters (bytes up to 0x20) at both ends.
std::string_view Trim(std::string_view s);
// Optional sign and decimal digits only, within 32 bits; false otherwise.
bool ParseInt32(std::string_view s, int32_t& out);
// Only the characters '0' to '9', in order.
std::string DigitsOnly(std::string_view s);
}  // namespace tefvalue
