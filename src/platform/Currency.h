#pragma once
// Fixed-point money with four decimals, the component's internal amount type.
//   Currency v = Currency::FromDouble(12.5);   // 125000 ten-thousandths
//   v.ToCents()  -> 1250
#include <cstdint>
#include <compare>

struct Currency {
  int64_t raw = 0;  // ten-thousandths

  static constexpr int64_t kScale = 10000;

  static constexpr Currency FromRaw(int64_t r) { return Currency{r}; }
  // Rounds half away from zero to the nearest ten-thousandth.
  static Currency FromDouble(double v);
  static constexpr Currency FromCents(int64_t cents) { return Currency{cents * 100}; }

  double ToDouble() const { return static_cast<double>(raw) / kScale; }
  // Hundredths, rounding the two dropped decimals half away from zero.
  int64_t ToCents() const;
  // Hundredths, rounding the two dropped decimals half to even (banker's rounding).
  int64_t ToCentsHalfEven() const;

  constexpr Currency operator+(Currency o) const { return Currency{raw + o.raw}; }
  constexpr Currency operator-(Currency o) const { return Currency{raw - o.raw}; }
  constexpr Currency operator-() const { return Currency{-raw}; }
  Currency& operator+=(Currency o) { raw += o.raw; return *this; }
  Currency& operator-=(Currency o) { raw -= o.raw; return *this; }
  constexpr auto operator<=>(const Currency&) const = default;
};
