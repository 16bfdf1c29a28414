/*
 * Tests dates stored as a day count from 30 December 1899, with the time of day as the fraction.
 * It also covers decoding, format strings, local time-zone conversion and month names.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

TEST(DateTime, EpochAndKnownDays) {
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  // 1 January 1900 is two days after the 30 December 1899 epoch, so it encodes as 2.0.
  EXPECT_DOUBLE_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_DOUBLE_EQ(EncodeDate(2000, 1, 1), 36526.0);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
}

TEST(DateTime, RejectsImpossibleParts) {
  TDateTime t = 7;
  EXPECT_FALSE(TryEncodeDate(2025, 2, 29, t));
  EXPECT_FALSE(TryEncodeDate(2025, 13, 1, t));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, t));
  // The failed Try calls must leave the output variable at its earlier value of 7.
  EXPECT_EQ(t, 7);
  EXPECT_TRUE(TryEncodeDate(2024, 2, 29, t));
  EXPECT_THROW(EncodeDate(2025, 4, 31), std::invalid_argument);
}

TEST(DateTime, DecodeRoundTripsAndNeverGivesSecondSixty) {
  TDateTime t = EncodeDateTime(2025, 12, 31, 23, 59, 59, 999);
  DateTimeParts p = DecodeDateTime(t);
  EXPECT_EQ(p.year, 2025);
  EXPECT_EQ(p.day, 31);
  EXPECT_EQ(p.second, 59);
  EXPECT_EQ(p.msec, 999);
  // 1e-10 of a day is far less than a millisecond, so rounding moves the value to the next
  // midnight. It never yields 23:59:59.999 or a second of 60.
  DateTimeParts q = DecodeDateTime(EncodeDate(2026, 1, 1) - 1e-10);
  EXPECT_EQ(q.year, 2026);  // rounds to the nearest millisecond: midnight
  EXPECT_EQ(q.hour, 0);
}

TEST(DateTime, FormatTable) {
  TDateTime t = EncodeDateTime(2025, 1, 5, 7, 8, 9, 45);
  struct Case { const char* fmt; const char* out; };
  // Tokens match without regard to case. mm right after an hour token reads as minutes, nn is
  // always minutes, and text in double quotes is copied as it is.
  const Case cases[] = {
      {"dd/mm/yyyy hh:nn:ss", "05/01/2025 07:08:09"},
      {"dd/mm/yyyy hh:mm:ss", "05/01/2025 07:08:09"},
      {"dd/mm hh:nn:ss:zzz", "05/01 07:08:09:045"},
      {"ddmmyyyyhhnnss", "05012025070809"},
      {"yyyy-mm-dd\"T\"hh:nn:ss\"Z\"", "2025-01-05T07:08:09Z"},
      {"mm-yyyy", "01-2025"},
      {"YYYYMMDD", "20250105"},
      {"HHNNSS", "070809"},
      {"d/m/yy", "5/1/25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    EXPECT_EQ(FormatDateTime(c.fmt, t), c.out);
  }
}

TEST(DateTime, LocalConversionsFollowTheTimeZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // TZ changes for the whole process, and tzset makes the C library read it again; both are undone
  // at the end.
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  TDateTime t = EncodeDateTime(2025, 6, 1, 10, 0, 0, 0);
  // The test expects an offset of -10800 seconds for this date in this zone.
  EXPECT_EQ(UtcOffsetSecondsAt(t), -3 * 3600);
  EXPECT_NEAR(FromTimePoint(ToTimePoint(t)), t, 1e-9);
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(DateTime, MonthNameIsCapitalised) {
  std::string name = LocaleMonthName(1);
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name[0])));
}
