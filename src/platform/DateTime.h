#pragma once
// TDateTime: days since 1899-12-30 as a double, the fraction being the time of day; 0 means
// "no value". Broken-down values are local time unless a name says otherwise.
//   TDateTime t = EncodeDateTime(2025, 1, 31, 14, 5, 9, 0);
//   FormatDateTime("dd/mm/yyyy hh:nn:ss", t)  -> "31/01/2025 14:05:09"
#include <chrono>
#include <cstdint>
#include <string>

using TDateTime = double;

struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, msec = 0;
};

// True when the parts name a real calendar date and a time with hour 0-23.
bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int msec);

// Raise std::invalid_argument on an impossible date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);
// Non-throwing forms: false (and `out` untouched) when the parts are impossible.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);

DateTimeParts DecodeDateTime(TDateTime t);
int YearOf(TDateTime t);

// Wall-clock conversions through the process time zone.
TDateTime FromTimePoint(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point ToTimePoint(TDateTime localTime);
TDateTime Now();
// Offset of local time from UTC, in seconds, at the given local time (daylight saving included).
long UtcOffsetSecondsAt(TDateTime localTime);

// Delphi-style format: d dd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz, "m"/"mm" right after an
// hour means minutes, "/" and ":" are the pt-BR separators ("/" and ":"), text in "..." or '...'
// is copied, any other character is copied.
std::string FormatDateTime(const std::string& format, TDateTime t);

// Full month name of the process locale (LC_TIME), first letter upper-cased, UTF-8.
std::string LocaleMonthName(int month);

