/*
 * Converts between TDateTime, a count of days from 1899-12-30 with the time of day as its
 * fraction, and calendar parts, time points and text. Encoding validates the parts and adds the
 * day count to the day fraction; decoding rounds to whole milliseconds and splits through the
 * chrono calendar. FromTimePoint and ToTimePoint go through the C library's local time, so these
 * values are local. FormatDateTime walks a format of letter runs and quoted literals.
 */
#include "platform/DateTime.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace {

using namespace std::chrono;

// 1899-12-30, day zero of TDateTime.
constexpr sys_days kEpoch = sys_days{year{1899} / December / day{30}};
constexpr int64_t kMsPerDay = 86400000;

std::string Pad(int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

const char* const kShortMonthsPt[] = {"jan", "fev", "mar", "abr", "mai", "jun",
                                      "jul", "ago", "set", "out", "nov", "dez"};

}  // namespace

bool IsValidDate(int y, int m, int d) {
  // Years 1 to 9999; chrono's ok() rejects days past the month's end, e.g. 2023-02-29.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

bool IsValidTime(int h, int n, int s, int ms) {
  return h >= 0 && h < 24 && n >= 0 && n < 60 && s >= 0 && s < 60 && ms >= 0 && ms < 1000;
}

bool TryEncodeDate(int y, int m, int d, TDateTime& out) {
  if (!IsValidDate(y, m, d)) return false;
  sys_days sd{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}};
  // Example: 1900-01-01 gives 2, two days after day zero.
  out = static_cast<double>((sd - kEpoch).count());
  return true;
}

bool TryEncodeTime(int h, int n, int s, int ms, TDateTime& out) {
  if (!IsValidTime(h, n, s, ms)) return false;
  // Example: 12:00:00.000 is 43200000 ms, half a day, so 0.5.
  out = static_cast<double>(((h * 60 + n) * 60 + s) * 1000 + ms) / kMsPerDay;
  return true;
}

TDateTime EncodeDate(int y, int m, int d) {
  TDateTime t;
  if (!TryEncodeDate(y, m, d, t)) throw std::invalid_argument("invalid date");
  return t;
}

TDateTime EncodeTime(int h, int n, int s, int ms) {
  TDateTime t;
  if (!TryEncodeTime(h, n, s, ms, t)) throw std::invalid_argument("invalid time");
  return t;
}

TDateTime EncodeDateTime(int y, int m, int d, int h, int n, int s, int ms) {
  return EncodeDate(y, m, d) + EncodeTime(h, n, s, ms);
}

DateTimeParts DecodeDateTime(TDateTime t) {
  // Work in whole milliseconds so that 23:59:59.9999 does not decode as second 60.
  int64_t total = std::llround(t * kMsPerDay);
  int64_t days = total / kMsPerDay;
  int64_t ms = total % kMsPerDay;
  // Floors negative values: -0.5 (total -43200000) becomes day -1 with 43200000 ms, i.e.
  // 1899-12-29 12:00.
  if (ms < 0) { ms += kMsPerDay; --days; }
  year_month_day ymd{kEpoch + std::chrono::days{days}};
  DateTimeParts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.msec = static_cast<int>(ms % 1000);
  return p;
}

int YearOf(TDateTime t) { return DecodeDateTime(t).year; }

TDateTime FromTimePoint(system_clock::time_point tp) {
  auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int rem = static_cast<int>(ms % 1000);
  // Before 1970 the remainder is negative; borrowing a second keeps rem in 0..999, e.g. -1500 ms
  // gives secs -2 and rem 500.
  if (rem < 0) { rem += 1000; --secs; }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, rem);
}

system_clock::time_point ToTimePoint(TDateTime localTime) {
  DateTimeParts p = DecodeDateTime(localTime);
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // -1 lets mktime decide whether daylight saving time applies at that local time.
  tm.tm_isdst = -1;
  std::time_t secs = mktime(&tm);
  return system_clock::from_time_t(secs) + milliseconds(p.msec);
}

TDateTime Now() { return FromTimePoint(system_clock::now()); }

long UtcOffsetSecondsAt(TDateTime localTime) {
  std::time_t secs = system_clock::to_time_t(ToTimePoint(localTime));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

std::string FormatDateTime(const std::string& f, TDateTime t) {
  DateTimeParts p = DecodeDateTime(t);
  std::string out;
  // Set by an hour run so that a following one- or two-letter 'm' run reads as minutes rather than
  // the month.
  bool afterHour = false;
  size_t i = 0;
  auto run = [&](char c) {
    size_t n = 0;
    while (i + n < f.size() && std::tolower(static_cast<unsigned char>(f[i + n])) == c) ++n;
    return n;
  };
  while (i < f.size()) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(f[i])));
    // Quoted text is copied without its quotes; an unclosed quote copies the rest of the format.
    if (f[i] == '"' || f[i] == '\'') {
      char q = f[i++];
      while (i < f.size() && f[i] != q) out += f[i++];
      if (i < f.size()) ++i;
      continue;
    }
    size_t n;
    switch (c) {
      case 'd':
        n = run('d');
        out += n >= 2 ? Pad(p.day, 2) : std::to_string(p.day);
        i += n;
        break;
      case 'm':
        n = run('m');
        if (afterHour && n <= 2) {
          out += n == 2 ? Pad(p.minute, 2) : std::to_string(p.minute);
        } else if (n >= 4) {
          // Four or more m's give the full locale month name, three the Portuguese short name.
          out += LocaleMonthName(p.month);
        } else if (n == 3) {
          out += kShortMonthsPt[p.month - 1];
        } else {
          out += n == 2 ? Pad(p.month, 2) : std::to_string(p.month);
        }
        afterHour = false;
        i += n;
        break;
      case 'y':
        n = run('y');
        // One or two y's give two digits (2024 gives "24"), more give four.
        out += n <= 2 ? Pad(p.year % 100, 2) : Pad(p.year, 4);
        i += n;
        break;
      case 'h':
        n = run('h');
        out += n >= 2 ? Pad(p.hour, 2) : std::to_string(p.hour);
        afterHour = true;
        i += n;
        // continue skips the reset below, so afterHour survives into the next token.
        continue;
      case 'n':
        n = run('n');
        out += n >= 2 ? Pad(p.minute, 2) : std::to_string(p.minute);
        i += n;
        break;
      case 's':
        n = run('s');
        out += n >= 2 ? Pad(p.second, 2) : std::to_string(p.second);
        i += n;
        break;
      case 'z':
        n = run('z');
        out += n >= 3 ? Pad(p.msec, 3) : std::to_string(p.msec);
        i += n;
        break;
      default:
        out += f[i++];
        // Separators between the hour and the minutes keep "hh:mm" reading as minutes.
        if (c == ':' || c == ' ') continue;
        break;
    }
    // Any other token clears afterHour, so "hh-mm" prints the month, '-' not being one of the kept
    // separators.
    afterHour = false;
  }
  return out;
}

std::string LocaleMonthName(int month) {
  std::tm tm{};
  // A fixed date in 2000 (tm_year 100); only the month matters to %B, whose names follow the
  // current C locale.
  tm.tm_year = 100;
  tm.tm_mon = month - 1;
  tm.tm_mday = 1;
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%B", &tm);
  std::string name(buf, n);
  // Only the first byte is upper-cased, so a name starting with a multi-byte UTF-8 character is
  // left as it is.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}
