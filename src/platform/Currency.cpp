/*
 * Converts doubles to the four-decimal scale and rounds to cents; integer division truncates
 * toward zero, so r carries raw's sign.
 */
#include "platform/Currency.h"

#include <cmath>

Currency Currency::FromDouble(double v) {
  return Currency{static_cast<int64_t>(std::llround(v * kScale))};
}

int64_t Currency::ToCents() const {
  int64_t q = raw / 100, r = raw % 100;
  if (r >= 50) ++q;
  else if (r <= -50) --q;
  return q;
}

int64_t Currency::ToCentsHalfEven() const {
  int64_t q = raw / 100, r = raw % 100;
  // Example: raw 12250 gives 123 cents from ToCents but 122 here, since 122 is even.
  if (r > 50 || (r == 50 && (q % 2 != 0))) ++q;
  else if (r < -50 || (r == -50 && (q % 2 != 0))) --q;
  return q;
}
