/*
 * Converts the date texts of the TEF routes between the forms that front ends, the regional parse
 * and the service use, and builds the terminal number. ConvertTransactionDate splits UTF-8 text
 * into characters, then into blank-separated pieces, and rearranges fixed character positions, so
 * it checks lengths, not digits. TryParseRegionalDateTime then reads its output strictly. Both UTC
 * formatters share one helper that subtracts the zone offset, as a fraction of a day, before
 * formatting.
 */
#include "tef/TransactionDates.h"

#include <vector>

namespace {

// One entry per character: front ends send UTF-8, and positions count characters, not bytes.
std::vector<std::string> Characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    // The lead byte gives the length: 0xF0 and up is 4 bytes, 0xE0 is 3, 0xC0 is 2 and anything
    // else is 1. A sequence cut short at the end is clamped so the loop never reads past the text.
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    len = std::min(len, s.size() - i);
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

using Chars = std::vector<std::string>;

// Split at blanks keeping empty pieces between blanks but not a trailing one, and giving no
// piece at all for an empty text: "a  b" -> a, "", b; "a " -> a.
std::vector<Chars> SplitAtBlanks(const Chars& text) {
  std::vector<Chars> parts;
  Chars current;
  // start holds the position after the last blank. When the text ends on a blank it equals
  // text.size(), so no trailing empty piece is added.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == " ") {
      parts.push_back(current);
      current.clear();
      start = i + 1;
    } else {
      current.push_back(text[i]);
    }
  }
  if (start < text.size()) parts.push_back(current);
  return parts;
}

std::string Join(const Chars& c, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < from + count; ++i) out += c[i];
  return out;
}

// Reads 1..maxDigits decimal digits at `pos`.
bool ReadNumber(const std::string& s, size_t& pos, size_t minDigits, size_t maxDigits, int& out) {
  size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < maxDigits && s[pos + n] >= '0' && s[pos + n] <= '9') {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < minDigits) return false;
  pos += n;
  out = v;
  return true;
}

bool Expect(const std::string& s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

std::string FormatUtc(TDateTime localTime, const char* format) {
  // The offset is in seconds and TDateTime counts days. An offset of -10800 seconds adds 0.125
  // day, turning 11:48:41 local into 14:48:41.
  TDateTime utc = localTime - static_cast<double>(UtcOffsetSecondsAt(localTime)) / 86400.0;
  return FormatDateTime(format, utc);
}

}  // namespace

std::string ConvertTransactionDate(const std::string& Text) {
  std::vector<Chars> parts = SplitAtBlanks(Characters(Text));
  if (parts.empty()) return "Formato inválido";

  std::string out;
  const Chars& date = parts[0];
  // Only the length is checked. Characters 0-3, 5-6 and 8-9 are taken whatever they are, so
  // "2025-11-26" gives "26/11/2025".
  if (date.size() == 10)
    out = Join(date, 8, 2) + "/" + Join(date, 5, 2) + "/" + Join(date, 0, 4);
  else
    out = "Formato de data inválido";

  if (parts.size() > 1) {
    const Chars& time = parts[1];
    // A longer time such as "11:48:41.123" keeps only "11:48:41".
    if (time.size() >= 8)
      out += " " + Join(time, 0, 2) + ":" + Join(time, 3, 2) + ":" + Join(time, 6, 2);
    else
      out += " Formato de hora inválido";
  }
  return out;
}

bool TryParseRegionalDateTime(const std::string& text, TDateTime& out) {
  size_t pos = 0;
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!ReadNumber(text, pos, 1, 2, day) || !Expect(text, pos, '/') ||
      !ReadNumber(text, pos, 1, 2, month) || !Expect(text, pos, '/') ||
      !ReadNumber(text, pos, 4, 4, year))
    return false;
  if (pos < text.size()) {
    if (!Expect(text, pos, ' ') || !ReadNumber(text, pos, 1, 2, hour) ||
        !Expect(text, pos, ':') || !ReadNumber(text, pos, 1, 2, minute))
      return false;
    if (pos < text.size() && (!Expect(text, pos, ':') || !ReadNumber(text, pos, 1, 2, second)))
      return false;
    if (pos != text.size()) return false;
  }
  // With no time part, hour, minute and second stay 0, so the result is midnight of that date.
  TDateTime d = 0, t = 0;
  if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, minute, second, 0, t))
    return false;
  out = d + t;
  return true;
}

std::string FormatUtcSeconds(TDateTime localTime) {
  return FormatUtc(localTime, "yyyy-mm-dd\"T\"hh:nn:ss\"Z\"");
}

std::string FormatUtcMillis(TDateTime localTime) {
  return FormatUtc(localTime, "yyyy-mm-dd\"T\"hh:nn:ss.zzz\"Z\"");
}

AnsiString FitLeftZero(const AnsiString& text, size_t width) {
  // A longer text loses its tail, not its head: "12345" at width 4 gives "1234".
  if (text.size() >= width) return text.substr(0, width);
  return AnsiString(width - text.size(), '0') + text;
}

AnsiString BuildTerminalNumber(const AnsiString& secctionalCode, int pdvNumber) {
  return "AG" + FitLeftZero(secctionalCode, 4) + FormatPdvNumber(pdvNumber);
}

AnsiString FormatPdvNumber(int pdvNumber) { return FitLeftZero(std::to_string(pdvNumber), 2); }
