/*
 * Tests a fixed-point money type that stores amounts as whole ten-thousandths in raw, and checks
 * its rounding to cents and its arithmetic.
 */
#include "platform/Currency.h"

#include <gtest/gtest.h>

TEST(Currency, FromDoubleRoundsToTenThousandths) {
  EXPECT_EQ(Currency::FromDouble(12.5).raw, 125000);
  EXPECT_EQ(Currency::FromDouble(0.00005).raw, 1);
  EXPECT_EQ(Currency::FromDouble(-0.00005).raw, -1);
  EXPECT_EQ(Currency::FromDouble(1234.56).raw, 12345600);
}

TEST(Currency, CentsRounding) {
  struct Case { int64_t raw, halfAway, halfEven; };
  // Worked example: raw 125050 is 12.5050, exactly halfway between 1250 and 1251 cents, so
  // half-away gives 1251 and half-even gives the even 1250; 125150 gives 1252 both ways.
  const Case cases[] = {
      {125050, 1251, 1250}, {125150, 1252, 1252}, {125049, 1250, 1250},
      {-125050, -1251, -1250}, {-125150, -1252, -1252}, {0, 0, 0}, {99, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(Currency::FromRaw(c.raw).ToCents(), c.halfAway);
    EXPECT_EQ(Currency::FromRaw(c.raw).ToCentsHalfEven(), c.halfEven);
  }
}

TEST(Currency, Arithmetic) {
  Currency a = Currency::FromCents(150), b = Currency::FromCents(25);
  EXPECT_EQ((a + b).ToCents(), 175);
  EXPECT_EQ((a - b).ToCents(), 125);
  EXPECT_LT(b, a);
  EXPECT_DOUBLE_EQ(a.ToDouble(), 1.5);
}
