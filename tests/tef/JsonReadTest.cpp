#include "tef/JsonRead.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(JsonReadTest, GetJSONFieldReadsEveryKindAsText) {
  const auto msg = ParseClientMessage(
      R"({"s":"Sessão\/x","empty":"","i":-17,"u":18446744073709551615,"f":10.5,"f2":1.0,)"
      R"("tiny":1.5e-7,"huge":1e20,"t":true,"fl":false,"nil":null,"arr":[1,"a/é"],"obj":{"b":2,"a":1}})");
  ASSERT_TRUE(msg);
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"s", "Sessão/x"},   {"empty", ""},      {"i", "-17"},      {"u", "18446744073709551615"},
      {"f", "10,5"},       {"f2", "1"},        {"tiny", "1,5E-7"}, {"huge", "1E20"},
      {"t", "true"},       {"fl", "false"},    {"nil", ""},
      {"arr", R"([1,"a\/\u00E9"])"},           {"obj", R"({"b":2,"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetJSONField(*msg, c.name), c.text);
  }
}

TEST(JsonReadTest, MissingMemberRaisesItsMessage) {
  const auto msg = ParseClientMessage(R"({"route":"/version"})");
  ASSERT_TRUE(msg);
  try {
    GetJSONField(*msg, "Route");  // names compare exactly
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Campo Route nao encontrado.");
  }
  EXPECT_THROW(GetJSONField(*ParseClientMessage("[1]"), "route"), std::runtime_error);
}

TEST(JsonReadTest, ParseClientMessageTellsJsonFromText) {
  struct Case {
    std::string text;
    bool json;
  };
  const Case cases[] = {{"{}", true}, {"[1,2]", true}, {"3", true}, {"\"s\"", true},
                        {"", false},  {"hello", false}, {"{\"a\":", false}, {"{} {}", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseClientMessage(c.text).has_value(), c.json);
  }
}

TEST(JsonReadTest, DeepNestingIsParsedWithoutExhaustingTheStack) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto v = ParseClientMessage(deep);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_array());
  const auto obj = ParseClientMessage("{\"route\":" + deep + "}");
  ASSERT_TRUE(obj);
  EXPECT_THROW(GetJSONField(*obj, "route"), std::runtime_error);
}

}  // namespace
