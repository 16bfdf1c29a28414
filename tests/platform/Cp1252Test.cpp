/*
 * Tests conversion between UTF-8 and the single-byte CP1252 encoding in both directions, for
 * single bytes, sample text and input that CP1252 cannot hold.
 */
#include "platform/Cp1252.h"

#include <gtest/gtest.h>

TEST(Cp1252, RoundTripsEveryDefinedByte) {
  // Byte 0 is left out, so the loop checks bytes 1 to 255, each as a one-character string.
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::string one(1, static_cast<char>(b));
    EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(one)), one);
  }
}

TEST(Cp1252, KnownCharacters) {
  struct Case { const char* utf8; const char* ansi; };
  const Case cases[] = {
      {"Transação", "Transa\xE7\xE3o"},
      {"€ 10", "\x80 10"},
      {"“aspas”", "\x93" "aspas" "\x94"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.ansi);
    EXPECT_EQ(Cp1252ToUtf8(c.ansi), c.utf8);
  }
}

TEST(Cp1252, UnmappableAndMalformedInput) {
  // Each character with no CP1252 byte becomes one question mark, whether it takes three or four
  // UTF-8 bytes.
  EXPECT_EQ(Utf8ToCp1252("日本"), "??");
  EXPECT_EQ(Utf8ToCp1252("\xE3 x"), "\xE3 x");  // already CP1252: kept, not dropped
  EXPECT_EQ(Utf8ToCp1252("😀"), "?");
}
