#include "tef/JsonWriter.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonWriterTest, StringsHaveTheirExactWireText) {
  struct Case {
    std::string text;
    std::string wire;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"Dados de sessão inválidos.", R"("Dados de sess\u00E3o inv\u00E1lidos.")"},
      {"a/b", R"("a\/b")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1F", 2), R"("\u0001\u001F")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7F", "\"\x7F\""},                                // DEL is ASCII and goes as it is
      {"\xC2\x80", R"("\u0080")"},                         // first code point above 0x7F
      {"Ç€", R"("\u00C7\u20AC")"},
      {"\xEF\xBF\xBF", R"("\uFFFF")"},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},          // U+1F600 as a surrogate pair
      {"\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},          // U+10FFFF
      {"Transa\xE7\xE3o", R"("Transa\u00E7\u00E3o")"},    // CP1252 bytes, not UTF-8
      {"\x80", R"("\u20AC")"},                             // CP1252 euro sign
      {"\x81", R"("\u0081")"},                             // byte CP1252 leaves undefined
      {"\xC3", R"("\u00C3")"},                             // truncated UTF-8 sequence
      {"\xC0\xAF", R"("\u00C0\u00AF")"},                   // overlong solidus is not a solidus
      {"\xED\xA0\x80", R"("\u00ED\u00A0\u20AC")"},         // encoded surrogate is invalid
  };
  for (const auto& c : cases) {
    // Each case goes through both ways of writing a string, so JsonQuote and a string JsonValue
    // must stay in step.
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(JsonQuote(c.text), c.wire);
    EXPECT_EQ(JsonValue(c.text).Dump(), c.wire);
  }
}

TEST(JsonWriterTest, ObjectsAreCompactAndKeepInsertionOrder) {
  // Add and Push return the value itself so calls chain. A default JsonValue writes null. Members
  // keep the order they were added ("z" before "a"), and the largest unsigned 64-bit number is
  // written exactly.
  JsonValue inner = JsonValue::Object();
  inner.Add("z", 1).Add("a", JsonValue());
  JsonValue msg = JsonValue::Object();
  msg.Add("type", "message")
      .Add("message", "Olá")
      .Add("options", JsonValue::Array().Push("x/y").Push(JsonValue::Array()))
      .Add("can_cancel", false)
      .Add("ok", true)
      .Add("n", -42)
      .Add("big", 18446744073709551615ULL)
      .Add("inner", inner)
      .Add("empty", JsonValue::Object());
  EXPECT_EQ(msg.Dump(),
            R"({"type":"message","message":"Ol\u00E1","options":["x\/y",[]],"can_cancel":false,)"
            R"("ok":true,"n":-42,"big":18446744073709551615,"inner":{"z":1,"a":null},"empty":{}})");
}

TEST(JsonWriterTest, MemberNamesAreEscapedToo) {
  // Member names go through the same escaping as string values.
  EXPECT_EQ(JsonValue::Object().Add("a/é", 1).Dump(), R"({"a\/\u00E9":1})");
}

TEST(JsonWriterTest, FractionsReadBackAndNonFiniteBecomesNull) {
  struct Case {
    double value;
    std::string wire;
  };
  // Doubles get the shortest text that reads back, so 0.1 gives "0.1" and -2.0 gives "-2".
  // Exponents are lower-case with a sign ("1e+300"), unlike the comma and upper-case E that
  // GetJSONField gives. Infinity and NaN, which JSON cannot hold, become null.
  const Case cases[] = {{10.5, "10.5"}, {0.1, "0.1"}, {-2.0, "-2"}, {1e300, "1e+300"},
                        {std::numeric_limits<double>::infinity(), "null"},
                        {std::numeric_limits<double>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(JsonValue(c.value).Dump(), c.wire);
  }
}

TEST(JsonWriterTest, AddOnlyOnObjectsAndPushOnlyOnArrays) {
  // Add on anything but an object, including a plain string, and Push on anything but an array
  // both throw logic_error.
  JsonValue s("text");
  EXPECT_THROW(s.Add("k", 1), std::logic_error);
  EXPECT_THROW(JsonValue::Object().Push(1), std::logic_error);
  EXPECT_THROW(JsonValue::Array().Add("k", 1), std::logic_error);
}

}  // namespace
