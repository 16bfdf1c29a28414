#pragma once
// Date texts of the TEF routes: the cancellation date a front end sends, the UTC stamps the
// service reports, and the terminal number built at session start.
//
//   ConvertTransactionDate("2025-11-26 11:48:41")      -> "26/11/2025 11:48:41"
//   TryParseRegionalDateTime("26/11/2025 11:48:41", t)  -> true
//   FormatUtcSeconds(t)   (machine at UTC-3)           -> "2025-11-26T14:48:41Z"
//   BuildTerminalNumber("15", 3)                        -> "AG001503"
#include <string>

#include "platform/Cp1252.h"
#include "platform/DateTime.h"

// Year-first "yyyy?mm?dd[ hh?nn?ss]" rewritten day first, "dd/mm/yyyy[ hh:nn:ss]". A text that
// does not fit gives a marker ("Formato inválido", "Formato de data inválido",
// " Formato de hora inválido") that the regional parse then refuses.
std::string ConvertTransactionDate(const std::string& Text);

// Reads a date and time the way the regional (pt-BR) format writes them: "d/m/yyyy" with an
// optional " h:n[:s]". False, and `out` untouched, for anything else or an impossible date.
bool TryParseRegionalDateTime(const std::string& text, TDateTime& out);

// A local date-time turned into UTC with the zone's offset at that instant (daylight saving
// included), written "yyyy-mm-ddThh:nn:ssZ" (transaction stamps) or with milliseconds
// "yyyy-mm-ddThh:nn:ss.zzzZ" (session expiry).
std::string FormatUtcSeconds(TDateTime localTime);
std::string FormatUtcMillis(TDateTime localTime);

// Left-pads with '0' to `width` characters or keeps the first `width` characters.
AnsiString FitLeftZero(const AnsiString& text, size_t width);
// "AG" + the sectional code as 4 characters + the point-of-sale number as 2. The sectional code
// is the claim already in the ANSI code page, so widths count its characters.
AnsiString BuildTerminalNumber(const AnsiString& secctionalCode, int pdvNumber);
// The point-of-sale number as the 2 characters used above and in the version reply.
AnsiString FormatPdvNumber(int pdvNumber);
