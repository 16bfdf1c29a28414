/*
 * Unit tests for TZuCliSiTefInformacao, a single text value that is read and written through
 * several typed views: integer, hundredths-based float and currency, day-month-year date, time,
 * year-less and full timestamps, and UTF-8. Each test builds values from text with Com, or through
 * a typed setter, then compares the typed reading or the stored text. The cases pin down the
 * parsing rules: blanks are trimmed, separators are ignored, and overflowing or invalid input
 * reads as 0. They also pin down the writing rules: zero stores empty text, hundredths round half
 * away from zero, and dates and times are written as fixed digit layouts. The timestamp test swaps
 * in a test clock, because the year comes from the clock at the moment of reading.
 */
#include "tefcomponent/ZuCliSiTefInformacao.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestClock.h"

namespace {

// Returns by value, so each call gives an independent value whose text is exactly the argument,
// with no trimming.
TZuCliSiTefInformacao Com(const AnsiString& texto) {
  TZuCliSiTefInformacao i;
  i.SetAsString(texto);
  return i;
}

// Pairs a setter that writes zero with a getter that converts the reading to double, so one loop
// can check every typed view with the same expectations.
struct Visao {
  const char* nome;
  std::function<void(TZuCliSiTefInformacao&)> gravaZero;
  std::function<double(const TZuCliSiTefInformacao&)> le;
};

// The static local is built once on first call and is shared by every test that walks the views.
const std::vector<Visao>& Visoes() {
  static const std::vector<Visao> v = {
      {"AsInteger", [](auto& i) { i.SetAsInteger(0); }, [](auto& i) { return double(i.AsInteger()); }},
      {"AsFloat", [](auto& i) { i.SetAsFloat(0); }, [](auto& i) { return i.AsFloat(); }},
      {"AsCurrency", [](auto& i) { i.SetAsCurrency(Currency{}); },
       [](auto& i) { return i.AsCurrency().ToDouble(); }},
      {"AsDate", [](auto& i) { i.SetAsDate(0); }, [](auto& i) { return i.AsDate(); }},
      {"AsTime", [](auto& i) { i.SetAsTime(0); }, [](auto& i) { return i.AsTime(); }},
      {"AsTimeStamp", [](auto& i) { i.SetAsTimeStamp(0); }, [](auto& i) { return i.AsTimeStamp(); }},
      {"AsTimeStampSQL", [](auto& i) { i.SetAsTimeStampSQL(0); },
       [](auto& i) { return i.AsTimeStampSQL(); }},
  };
  return v;
}

// Starts from non-empty text so the test can show that writing zero actually replaces the old text
// with empty text, rather than leaving it untouched.
TEST(InformacaoTest, ZeroStoresEmptyTextAndEmptyOrBlankTextReadsZero) {
  for (const auto& v : Visoes()) {
    SCOPED_TRACE(v.nome);
    TZuCliSiTefInformacao i = Com("123");
    v.gravaZero(i);
    EXPECT_EQ(i.AsString(), "");
    EXPECT_EQ(v.le(i), 0);
    // A single blank must read as zero in every view, which shows each reader trims before it
    // parses.
    EXPECT_EQ(v.le(Com(" ")), 0);
  }
}

TEST(InformacaoTest, AsStringKeepsBlanks) {
  // AsString returns the raw text unchanged, leading and trailing blanks and tabs included, unlike
  // the typed readers.
  for (const char* texto : {" ", "  12 ", "\t x"}) {
    SCOPED_TRACE(texto);
    EXPECT_EQ(Com(texto).AsString(), texto);
  }
}

TEST(InformacaoTest, AsIntegerReadsTrimmedDecimalText) {
  struct Caso { const char* texto; int32_t esperado; };
  // Anything that is not a plain signed decimal after trimming reads as 0, including embedded
  // blanks and a decimal point, and so does anything outside the int32 range: 2147483648 and
  // -2147483649 fail while both limits succeed.
  const Caso casos[] = {
      {"42", 42},   {" 42 ", 42},  {"-7", -7},          {"+7", 7},
      {"4 2", 0},   {"x", 0},      {"2147483647", 2147483647}, {"2147483648", 0},
      {"-2147483648", INT32_MIN},  {"-2147483649", 0},  {"", 0},  {"1.5", 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(Com(c.texto).AsInteger(), c.esperado);
  }
  TZuCliSiTefInformacao i;
  i.SetAsInteger(-5);
  EXPECT_EQ(i.AsString(), "-5");
}

TEST(InformacaoTest, AsFloatTakesTheDigitsAsHundredths) {
  struct Caso { const char* texto; double esperado; };
  // Separators are dropped and the remaining digits are read as hundredths: "1.234,56" gives
  // digits 123456, which is 1234.56, and "12,5" gives 125, which is 1.25. A digit count beyond
  // int32, as in 2147483648, reads as 0.
  const Caso casos[] = {
      {"10", 0.10},         {"-150", -1.50},      {"150", 1.50},
      {"1.234,56", 1234.56}, {"12,5", 1.25},       {" 007 ", 0.07},
      {"2147483647", 21474836.47}, {"2147483648", 0}, {"99999999999", 0},
      {"abc", 0},           {"1 0", 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_DOUBLE_EQ(Com(c.texto).AsFloat(), c.esperado);
    EXPECT_EQ(Com(c.texto).AsCurrency(), Currency::FromDouble(c.esperado));
  }
}

TEST(InformacaoTest, AsFloatWritesHundredthsRoundedHalfAwayFromZero) {
  struct Caso { double valor; const char* texto; };
  // Values are written as hundredths with at least three digits: 0.125 becomes 12.5, which rounds
  // to 13 and is written "013". The value 0.001 rounds to 0 but is still written "000". Only an
  // exact 0.0 gives empty text.
  const Caso casos[] = {
      {1.5, "150"},  {0.07, "007"},  {12.34, "1234"}, {0.125, "013"},
      {-0.125, "-013"}, {-1.5, "-150"}, {0.001, "000"}, {0.0, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.valor);
    TZuCliSiTefInformacao i;
    i.SetAsFloat(c.valor);
    EXPECT_EQ(i.AsString(), c.texto);
    TZuCliSiTefInformacao m;
    m.SetAsCurrency(Currency::FromDouble(c.valor));
    EXPECT_EQ(m.AsString(), c.texto);
  }
}

TEST(InformacaoTest, AsDateReadsDayMonthYearDigits) {
  struct Caso { const char* texto; TDateTime esperado; };
  // Separators are ignored and the year is taken as written, so six digits give a two-digit year.
  // Impossible days and months, and texts shorter than six digits, read as 0.
  const Caso casos[] = {
      {"25122024", EncodeDate(2024, 12, 25)},
      {"25/12/2024", EncodeDate(2024, 12, 25)},
      {" 25.12.2024 ", EncodeDate(2024, 12, 25)},
      {"251223", EncodeDate(23, 12, 25)},  // year 23, not 2023
      {"29022024", EncodeDate(2024, 2, 29)},
      {"29022023", 0},
      {"31022024", 0},
      {"00012024", 0},
      {"25132024", 0},
      {"2512", 0},
      {"25", 0},
      {"", 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(Com(c.texto).AsDate(), c.esperado);
  }
  // The time part of the value is dropped when writing, so only ddmmyyyy appears.
  TZuCliSiTefInformacao i;
  i.SetAsDate(EncodeDateTime(2024, 1, 5, 13, 0, 0, 0));
  EXPECT_EQ(i.AsString(), "05012024");
}

TEST(InformacaoTest, AsTimeReadsHourMinuteSecondDigits) {
  struct Caso { const char* texto; TDateTime esperado; };
  // Each field is range-checked, so hour 24 or minute or second 60 reads as 0, and so does a text
  // shorter than six digits.
  const Caso casos[] = {
      {"235959", EncodeTime(23, 59, 59, 0)},
      {"09:05:07", EncodeTime(9, 5, 7, 0)},
      {"000000", 0},
      {"240000", 0},
      {"236000", 0},
      {"235960", 0},
      {"2359", 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(Com(c.texto).AsTime(), c.esperado);
  }
  TZuCliSiTefInformacao i;
  i.SetAsTime(EncodeDateTime(2024, 1, 5, 9, 5, 7, 0));
  EXPECT_EQ(i.AsString(), "090507");
}

TEST(InformacaoTest, AsTimeStampTakesTheYearOfTheClockWhenRead) {
  struct Caso { const char* texto; TDateTime agora; TDateTime esperado; };
  // The text carries only ddmmhhnnss. The year is taken from the current clock, so 29 February is
  // valid only when the clock is in a leap year, and the same text read in January lands in
  // December of the new year.
  const Caso casos[] = {
      {"2512235959", EncodeDateTime(2024, 12, 26, 8, 0, 0, 0), EncodeDateTime(2024, 12, 25, 23, 59, 59, 0)},
      // Read after the year turned: the same text lands in December of the new year.
      {"2512235959", EncodeDateTime(2025, 1, 2, 8, 0, 0, 0), EncodeDateTime(2025, 12, 25, 23, 59, 59, 0)},
      {"2902120000", EncodeDateTime(2024, 3, 1, 0, 0, 0, 0), EncodeDateTime(2024, 2, 29, 12, 0, 0, 0)},
      {"2902120000", EncodeDateTime(2023, 3, 1, 0, 0, 0, 0), 0},
      {"2512245959", EncodeDateTime(2024, 12, 26, 8, 0, 0, 0), 0},
      {"25122359", EncodeDateTime(2024, 12, 26, 8, 0, 0, 0), 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.texto) + " @ " + FormatDateTime("dd/mm/yyyy", c.agora));
    // Holds the test clock at c.agora only while this object lives, so each case reads with its
    // own "now".
    ScopedTefClock relogio(c.agora);
    EXPECT_EQ(Com(c.texto).AsTimeStamp(), c.esperado);
  }
  TZuCliSiTefInformacao i;
  i.SetAsTimeStamp(EncodeDateTime(2024, 12, 25, 23, 59, 58, 0));
  EXPECT_EQ(i.AsString(), "2512235958");
}

TEST(InformacaoTest, AsTimeStampSQLReadsTheFullLayout) {
  struct Caso { const char* texto; TDateTime esperado; };
  // The full yyyymmddhhnnss layout is read with separators ignored, so "2024-12-25 23:59:59"
  // matches the packed form. A bad day, hour 24, or a missing seconds field reads as 0.
  const Caso casos[] = {
      {"20241225235959", EncodeDateTime(2024, 12, 25, 23, 59, 59, 0)},
      {"2024-12-25 23:59:59", EncodeDateTime(2024, 12, 25, 23, 59, 59, 0)},
      {"20240230120000", 0},
      {"20241225240000", 0},
      {"202412252359", 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(Com(c.texto).AsTimeStampSQL(), c.esperado);
  }
  TZuCliSiTefInformacao i;
  i.SetAsTimeStampSQL(EncodeDateTime(2024, 1, 5, 9, 5, 7, 0));
  EXPECT_EQ(i.AsString(), "20240105090507");
}

// The stored text differs from the UTF-8 input in its bytes, and AsUtf8 converts it back to the
// original string.
TEST(InformacaoTest, Utf8TextIsStoredAsCp1252) {
  TZuCliSiTefInformacao i;
  i.SetAsUtf8("Transação");
  EXPECT_EQ(i.AsString(), "Transa\xE7\xE3o");
  EXPECT_EQ(i.AsUtf8(), "Transação");
}

}  // namespace
