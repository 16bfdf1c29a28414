/*
 * Checks the date and terminal helpers. ConvertTransactionDate turns "yyyy-mm-dd hh:mm:ss" text
 * into "dd/mm/yyyy hh:mm:ss", and writes error text in place of any piece of the wrong length.
 * TryParseRegionalDateTime must read that output back into a TDateTime. The UTC formatters run
 * under a FixedZone that sets the local zone for the test's scope. BuildTerminalNumber and
 * FormatPdvNumber are checked for padding and truncation.
 */
#include "tef/TransactionDates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/FixedZone.h"

namespace {


}  // namespace

TEST(TransactionDates, ConvertTransactionDate) {
  struct Case { const char* in; const char* out; };
  // The expected outputs show the rule. The text is split at single spaces and only the length of
  // each piece is judged: the date must be ten characters and the time at least eight, with
  // anything past eight dropped. A bad piece is replaced by its own error text rather than failing
  // the whole string. Only an empty input gives the single general error.
  const Case cases[] = {
      {"2025-11-26 11:48:41", "26/11/2025 11:48:41"},
      {"2025-11-26", "26/11/2025"},
      {"2025/11/26T11:48:41", "Formato de data inválido"},
      {"2025.11.26 11.48.41", "26/11/2025 11:48:41"},   // separators are not examined
      {"2025-11-26 11:48:41.123", "26/11/2025 11:48:41"},
      {"2025-11-26 11:48", "26/11/2025 Formato de hora inválido"},
      {"25-11-26 11:48:41", "Formato de data inválido 11:48:41"},
      {"2025-11-26  11:48:41", "26/11/2025 Formato de hora inválido"},  // empty piece between
      {"2025-11-26 ", "26/11/2025"},  // no trailing piece
      {" 2025-11-26", "Formato de data inválido 20:5-:1-"},  // empty first piece
      {"2025-11-26 11:48:41 extra", "26/11/2025 11:48:41"},
      {"", "Formato inválido"},
      {"2025-11-2\xC3\xA9", "2\xC3\xA9/11/2025"},  // ten characters, eleven bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ConvertTransactionDate(c.in), c.out);
  }
}

TEST(TransactionDates, RegionalParseOfConvertedDates) {
  struct Case { const char* in; bool ok; int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0; };
  const Case cases[] = {
      {"2025-11-26 11:48:41", true, 2025, 11, 26, 11, 48, 41},
      {"2025-11-26", true, 2025, 11, 26, 0, 0, 0},
      {"2024-02-29 23:59:59", true, 2024, 2, 29, 23, 59, 59},
      {"2025-02-29 10:00:00", false},
      {"2025-11-26 24:00:00", false},
      {"2025-11-26 11:48", false},
      {"2025-11-26 11:4a:41", false},
      {"2025/11/26T11:48:41", false},
      {"abcd-ef-gh", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    TDateTime t = -1;
    // The parser reads the converter's output, so any error text left by the conversion must make
    // the parse fail.
    bool ok = TryParseRegionalDateTime(ConvertTransactionDate(c.in), t);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      DateTimeParts p = DecodeDateTime(t);
      EXPECT_EQ(p.year, c.y);
      EXPECT_EQ(p.month, c.mo);
      EXPECT_EQ(p.day, c.d);
      EXPECT_EQ(p.hour, c.h);
      EXPECT_EQ(p.minute, c.mi);
      EXPECT_EQ(p.second, c.s);
    } else {
      // A failed parse must leave the output untouched, which the -1 sentinel detects.
      EXPECT_EQ(t, -1);
    }
  }
  TDateTime t = 0;
  // A single-digit day, month and hour are accepted and seconds may be left out. A trailing space
  // or a two-digit year is refused.
  EXPECT_TRUE(TryParseRegionalDateTime("1/2/2025 3:04", t));
  EXPECT_FALSE(TryParseRegionalDateTime("01/02/2025 ", t));
  EXPECT_FALSE(TryParseRegionalDateTime("01/02/25", t));
}

TEST(TransactionDates, UtcStampsFollowTheZoneAtThatInstant) {
  FixedZone zone("America/Sao_Paulo");
  // Host date of a payment on a machine three hours behind UTC.
  EXPECT_EQ(FormatUtcSeconds(EncodeDateTime(2025, 11, 26, 11, 48, 41, 0)), "2025-11-26T14:48:41Z");
  // Session created at 10:00:00.000 local, expiring 1,800 seconds later.
  TDateTime created = EncodeDateTime(2025, 1, 31, 10, 0, 0, 0);
  // The offset is in days, so 1800/86400 adds exactly 30 minutes. 10:00 local plus 30 minutes plus
  // the zone's three hours gives 13:30.
  EXPECT_EQ(FormatUtcMillis(created + 1800.0 / 86400.0), "2025-01-31T13:30:00.000Z");
  // Milliseconds survive, and adding the offset carries the stamp across the year boundary.
  EXPECT_EQ(FormatUtcMillis(EncodeDateTime(2025, 12, 31, 22, 59, 59, 7)),
            "2026-01-01T01:59:59.007Z");
  // São Paulo kept daylight saving until 2019: two hours behind in January 2018.
  EXPECT_EQ(FormatUtcSeconds(EncodeDateTime(2018, 1, 15, 12, 0, 0, 0)), "2018-01-15T14:00:00Z");
}

TEST(TransactionDates, UtcStampsEastOfGreenwich) {
  FixedZone zone("Europe/Berlin");
  // East of Greenwich the offset is subtracted, so 00:30 local falls at 22:30 on the previous UTC
  // day.
  EXPECT_EQ(FormatUtcSeconds(EncodeDateTime(2025, 7, 1, 0, 30, 0, 0)), "2025-06-30T22:30:00Z");
}

TEST(TransactionDates, TerminalNumber) {
  struct Case { const char* sectional; int pdv; const char* out; };
  // The sectional code is left-padded with zeros to four characters or cut to its first four. The
  // two-character PDV number follows it, so "123456" with 123 gives "1234" then "12".
  const Case cases[] = {
      {"15", 3, "AG001503"},
      {"123456", 123, "AG123412"},
      {"", 0, "AG000000"},
      {"1234", 99, "AG123499"},
      {"A1", 7, "AG00A107"},
      {"\xE7\xE3", 1, "AG00\xE7\xE3" "01"},  // CP1252 bytes count as one character each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectional);
    EXPECT_EQ(BuildTerminalNumber(c.sectional, c.pdv), c.out);
  }
  EXPECT_EQ(FormatPdvNumber(3), "03");
  // The first two digits of a longer number are kept, not the last two.
  EXPECT_EQ(FormatPdvNumber(123), "12");
}
